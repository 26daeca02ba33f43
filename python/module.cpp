// module.cpp - the Python module ir_xfmr: rule files compiled into Rules
// objects, terms rewritten as text or as trees, batches over threads.
//
// Every Rules object holds a core: its main runner (runner.h), used for
// single terms while the GIL is held, and a pool of runners for
// normalize_many, which runs with the GIL released, one runner a thread.
// A Term keeps the term it shows alive in the main runner's host, and the
// core alive with it. Evaluations that run in the library recurse on the C
// stack, so on the main runner they run on a thread of the core's with a
// large stack (stack_size); the engine needs no stack per level and runs on
// the calling thread.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner.h"

namespace py = pybind11;
using namespace py::literals;

namespace
{

// ------------------------------------------------------------ exceptions

// The exception classes, written in Python so that they behave as Python
// exceptions do (attributes, repr, subclassing).
const char exception_source[] = R"PY(
class Error(Exception):
    """The base of every error that ir_xfmr raises about rules and terms."""


class CompileError(Error):
    """Rules that do not compile.

    ``diagnostics`` holds everything the compiler said (errors and warnings),
    each a Diagnostic with ``file``, ``line``, ``column``, ``message`` and
    ``severity``; ``file``, ``line``, ``column`` and ``message`` are those of
    the first error. ``str()`` gives every diagnostic, one a line, as
    ``FILE:LINE:COL: error: MESSAGE``.
    """

    def __init__(self, diagnostics):
        self.diagnostics = list(diagnostics)
        first = next((d for d in self.diagnostics if d.severity == "error"), None)
        if first is None and self.diagnostics:
            first = self.diagnostics[0]
        self.file = first.file if first is not None else None
        self.line = first.line if first is not None else None
        self.column = first.column if first is not None else None
        self.message = first.message if first is not None else None
        super().__init__("\n".join(d.text for d in self.diagnostics) or "the rules do not compile")


class TermError(Error):
    """A term that could not be rewritten.

    ``kind`` says why: ``"parse"`` (ParseError), ``"type"`` (TypeMismatchError), ``"memory"``
    (MemoryLimitError), ``"rewrites"`` (RewriteLimitError), ``"depth"`` (a
    term deeper than the stack holds, in the library) or ``"error"`` (a rule
    or the term IR threw). ``file``, ``line`` and ``column`` give the place:
    the line is the item's number in a batch (1-based; ``index`` is its
    0-based index, None for a single term), the column where the term
    starts unless the parser knows better. ``message`` is the reason alone.
    """

    def __init__(self, message, *, kind="error", file="<term>", line=1, column=1, index=None):
        self.message = message
        self.kind = kind
        self.file = file
        self.line = line
        self.column = column
        self.index = index
        super().__init__(f"{file}:{line}:{column}: error: {message}")

    def __reduce__(self):
        return (_make_term_error, (type(self), self.message, self.kind, self.file, self.line,
                                   self.column, self.index))


def _make_term_error(cls, message, kind, file, line, column, index):
    return cls(message, kind=kind, file=file, line=line, column=column, index=index)


class ParseError(TermError):
    """A term's text that does not parse (kind ``"parse"``)."""


class TypeMismatchError(TermError):
    """A term that does not fit the types that the rules declare for their
    constants (kind ``"type"``); ``type_check=False`` rewrites it as it is."""


class MemoryLimitError(TermError):
    """A term that needs more than ``max_memory`` bytes of heap (kind ``"memory"``)."""


class RewriteLimitError(TermError):
    """A term that needs more than ``max_rewrites`` rewrites (kind ``"rewrites"``)."""
)PY";

// The handles own no reference. The classes stay alive through the module's dictionary, where the
// exception source defines them, and PYBIND11_MODULE fills this table right after running that
// source. The raising helpers below read it when they are called, so none of them may run before
// the import has got that far.
struct exception_types {
    py::handle compile_error;
    py::handle term_error;
    py::handle parse_error;
    py::handle type_error;
    py::handle memory_error;
    py::handle rewrite_error;
};
exception_types* exceptions = nullptr; // set at import, never freed

// Takes an instance that is already built, so the caller can pass keyword arguments such as `kind`
// and `line`. PyErr_SetObject puts it in Python's error indicator, error_already_set picks it up
// from there, and pybind11 hands it to the Python caller when the C++ frames have unwound.
[[noreturn]] void raise(py::handle type, py::object instance)
{
    PyErr_SetObject(type.ptr(), instance.ptr());
    throw py::error_already_set();
}

// The words are the values of the `kind` attribute in Python. The switch has no default, so a
// compiler can warn about an enumerator without a case; `error` breaks out to the last return,
// which also answers for a value outside the enumeration.
const char* kind_name(xfpy::failure kind)
{
    switch (kind) {
    case xfpy::failure::none:
        return "none";
    case xfpy::failure::parse:
        return "parse";
    case xfpy::failure::type:
        return "type";
    case xfpy::failure::memory:
        return "memory";
    case xfpy::failure::rewrites:
        return "rewrites";
    case xfpy::failure::depth:
        return "depth";
    case xfpy::failure::error:
        break;
    }
    return "error";
}

// Four kinds have a class of their own. The others, `depth` and `error` among them, give the base
// TermError and are told apart by its `kind` string. As the four derive from TermError, catching
// that one class in Python catches every failed term.
py::handle class_of(xfpy::failure kind)
{
    switch (kind) {
    case xfpy::failure::parse:
        return exceptions->parse_error;
    case xfpy::failure::type:
        return exceptions->type_error;
    case xfpy::failure::memory:
        return exceptions->memory_error;
    case xfpy::failure::rewrites:
        return exceptions->rewrite_error;
    default:
        return exceptions->term_error;
    }
}

// The exception of a failed term: a single one (no index), or item `index`
// of a batch, whose line is its number (plus the lines before the place in
// an item of several lines).
py::object term_error(const xfpy::term_outcome& out, const std::string& file,
                      std::optional<std::size_t> index)
{
    const uint64_t line = index ? *index + out.line : out.line;
    py::object index_value = index ? py::object(py::int_(*index)) : py::object(py::none());
    return class_of(out.kind)(out.text, "kind"_a = kind_name(out.kind), "file"_a = file,
                              "line"_a = line, "column"_a = out.column, "index"_a = index_value);
}

[[noreturn]] void raise_term_error(const xfpy::term_outcome& out, const std::string& file,
                                   std::optional<std::size_t> index = std::nullopt)
{
    raise(class_of(out.kind), term_error(out, file, index));
}

// --------------------------------------------------------------- the core

struct rules_core;

// A term of the main runner's host, deleted when the last Term showing a
// part of it goes (with the GIL held, as every use of the main runner).
struct held_root {
    std::shared_ptr<rules_core> core;
    term_node* term;
    held_root(std::shared_ptr<rules_core> c, term_node* t) : core(std::move(c)), term(t) {}
    // Not copyable: a second held_root with the same pointer would release the term twice. Sharing
    // goes through shared_ptr<held_root> instead.
    held_root(const held_root&) = delete;
    held_root& operator=(const held_root&) = delete;
    ~held_root();
};

// Has to be made with make_shared, because hold() calls shared_from_this() to tie a term to its
// core. Terms point to the core and the core never points back, so there is no cycle: it goes with
// the last Rules, Term or Result that refers to it.
struct rules_core : std::enable_shared_from_this<rules_core> {
    // Members are initialised in the order they are declared, so `request` copies r before `pool`
    // moves from it. Declaring the pool above the request would leave the request copying a string
    // that has been moved away.
    explicit rules_core(xfpy::compile_request r) : request(r), pool(std::move(r)) {}

    // Kept for the `file` and `source` properties; the pool has its own copy.
    xfpy::compile_request request;
    // Null from the constructor until compile_core has compiled the rules. A core whose
    // compilation failed is dropped there, so the other functions use `main` without a check.
    std::unique_ptr<xfpy::runner> main;
    // Filled by the compilation whether it succeeds or not: on failure it goes into the
    // CompileError, on success it stays here for the `diagnostics` property.
    std::vector<xfc::diagnostic> diagnostics;
    // These four are what normalize_many copies into the settings of a batch. The main runner has
    // been given the two limits and the type check separately, so a setter for one of those must
    // change both places; the stack size is passed along with every single run instead.
    std::size_t max_memory = xfpy::default_max_memory;
    uint64_t max_rewrites = xfpy::default_max_rewrites;
    std::size_t stack_size = xfpy::default_stack_size;
    bool type_check = true;
    // A batch runs, or the pool's counts are read, while this is held.
    std::mutex busy;
    xfpy::runner_pool pool;
    std::unique_ptr<xfpy::stack_thread> stack;

    // Runs `job` on the main runner: on the large stack when it evaluates
    // in the library, else here.
    void on_main(const std::function<void()>& job)
    {
        // The engine needs no deep C stack, so its job runs right here and no thread is ever made
        // for it.
        if (!main->on_library())
            return job();
        // The thread is made at the first library evaluation and reused after that. A change of
        // the `stack_size` property takes effect here, at the next single term, when the sizes
        // differ. The new thread is made before the old one is destroyed, so a failure to make it
        // leaves the old one in place.
        if (stack == nullptr || stack->stack_size() != stack_size)
            stack = std::make_unique<xfpy::stack_thread>(stack_size);
        // The job runs on another thread while the GIL belongs to the calling one, so it must not
        // touch Python objects. The jobs of run_one keep to this: they use a C++ string or a term
        // built beforehand, and leave failures in a term_outcome.
        stack->run(job);
    }

    // A PID without a name is shown as its decimal number, so the result is never null and can go
    // straight into a Python string.
    std::string pid_name(uint32_t pid) const
    {
        const char* name = main->rules().pid_name(pid);
        return name != nullptr ? name : std::to_string(pid);
    }
};

held_root::~held_root()
{
    // The `core` member is destroyed after this body has run, so the host is still there even when
    // this term was the last thing that kept the core alive. The definition stands below
    // rules_core because it needs the complete type.
    core->main->host().release(term);
}

std::shared_ptr<rules_core> compile_core(const std::string& source, const std::string& file,
                                         const std::string& engine, bool coverage,
                                         const std::string& step, std::size_t max_memory,
                                         uint64_t max_rewrites, std::size_t stack_size,
                                         bool type_check)
{
    // The names of the engine and of the step table and the stack size are checked before anything
    // is compiled, so a bad argument gives a ValueError and never a CompileError.
    xfpy::compile_request request;
    request.type_check = type_check;
    request.source = source;
    request.file = file;
    if (engine == "engine")
        request.engine = true;
    else if (engine == "library")
        request.engine = false;
    else
        throw py::value_error("engine must be 'engine' or 'library', not '" + engine + "'");
    request.coverage = coverage;
    if (step == "automatic")
        request.step = xfc::step_table::automatic;
    else if (step == "dense")
        request.step = xfc::step_table::dense;
    else if (step == "hashed")
        request.step = xfc::step_table::hashed;
    else
        throw py::value_error("step must be 'automatic', 'dense' or 'hashed', not '" + step + "'");
    if (stack_size < xfpy::minimum_stack_size)
        throw py::value_error("stack_size must be at least " +
                              std::to_string(xfpy::minimum_stack_size) + " bytes");

    // The core takes a copy of the request, from which its pool is set up too; the local one is
    // still needed for compiling the main runner below. From here on the shared_ptr frees
    // everything if an exception leaves the function.
    auto core = std::make_shared<rules_core>(request);
    core->max_memory = max_memory;
    core->max_rewrites = max_rewrites;
    core->stack_size = stack_size;
    core->type_check = type_check;
    // A null runner means that the rules did not compile. The reasons are in core->diagnostics,
    // which may hold warnings as well when a runner does come back.
    core->main = xfpy::runner::compile(request, max_memory, core->diagnostics);
    if (core->main == nullptr) {
        // The diagnostics are converted to Python objects by copy, because the core and its vector
        // are gone once the exception leaves this function.
        py::list diagnostics;
        for (const xfc::diagnostic& d : core->diagnostics)
            diagnostics.append(py::cast(d));
        raise(exceptions->compile_error, exceptions->compile_error(diagnostics));
    }
    // The memory limit was passed to the compilation already; the limit on rewrites reaches the
    // main runner only here.
    core->main->set_limits(max_memory, max_rewrites);
    return core;
}

// ------------------------------------------------------------------ terms

const char* kind_text(uint32_t kind)
{
    switch (kind) {
    case KIR_CONSTANT:
        return "constant";
    case KIR_VARIABLE:
        return "variable";
    case KIR_ABSTRACTION:
        return "abstraction";
    default:
        return "application";
    }
}

// The callback that type_text gives to kst_print_type. `sink` must be a std::string, and the
// pieces are appended to it in the order they come.
int append_text(const char* text, void* sink)
{
    *static_cast<std::string*>(sink) += text;
    return 0;
}

// A part of a held term, read-only.
struct py_term {
    // Shared by all the parts of one tree: a Term for a small argument keeps the whole term alive,
    // and with it the core and the main runner's host that the node lives in.
    std::shared_ptr<held_root> root;
    term_node* node;

    xfpy::runner& owner() const { return *root->core->main; }
    // Makes a Term of a node inside the same tree without copying anything. `t` must be reachable
    // from root->term, for that is the only term the shared root keeps alive.
    py_term part(term_node* t) const { return py_term{root, t}; }

    std::string type_text(const type_node* type) const
    {
        std::string text;
        kst_print_type(owner().host().environment(), type, &append_text, &text);
        return text;
    }
    std::string text() const { return owner().host().print(node); }
    uint32_t pid() const { return owner().rules().pid_of(node); }
};

// Gives a Python int or str depending on the value's kind, so integer 1 and a symbol named 1 stay
// distinct. A term that is no constant gives None.
py::object term_value(const py_term& t)
{
    if (kir_kind(t.node) != KIR_CONSTANT)
        return py::none();
    const constant_node* c = kir_constant_of(t.node);
    if (c->value_kind == KIR_VALUE_INTEGER)
        return py::int_(c->value.integer);
    return py::str(c->value.symbol);
}

// The text is printed anew at each call, through the environment of the main runner's host.
// Applications and abstractions give None.
py::object term_type(const py_term& t)
{
    switch (kir_kind(t.node)) {
    case KIR_CONSTANT:
        return py::str(t.type_text(kir_constant_of(t.node)->type));
    case KIR_VARIABLE:
        return py::str(t.type_text(kir_variable_of(t.node)->type));
    default:
        return py::none();
    }
}

py::object term_head(const py_term& t)
{
    if (kir_kind(t.node) != KIR_APPLICATION)
        return py::none();
    // Slot 0 of an application is its head; term_args takes the slots from 1 on. An empty slot
    // becomes None.
    term_node* head = kir_argument_slots(t.node)[0];
    return head != nullptr ? py::cast(t.part(head)) : py::none();
}

py::tuple term_args(const py_term& t)
{
    if (kir_kind(t.node) != KIR_APPLICATION)
        return py::tuple();
    // The count includes the head. For f(a, b) it is 3: the tuple gets 2 places, and slots 1 and 2
    // go to places 0 and 1.
    const uint32_t count = kir_argument_count(t.node);
    py::tuple args(count - 1);
    term_node* const* slots = kir_argument_slots(t.node);
    for (uint32_t i = 1; i < count; ++i)
        args[i - 1] = slots[i] != nullptr ? py::cast(t.part(slots[i])) : py::none();
    return args;
}

// The result of evaluate().
struct py_result {
    std::string term;
    std::string pid_name;
    uint32_t pid = 0;
    uint64_t rewrites = 0;
    // Holds the normal form for the `tree` property. A Result therefore keeps its tree and the
    // core alive even if Python reads nothing but the text, which is a copy of its own.
    std::shared_ptr<held_root> root;
};

// ---------------------------------------------------------------- builders

// What a term is built from besides ints, names, tuples and Terms.
struct py_var {
    std::string name;
    std::optional<std::string> type; // given: a free variable of that type
};
struct py_symbol {
    std::string name;
    std::string type;
};
struct py_integer {
    int64_t value;
    std::string type;
};
struct py_lambda {
    std::vector<std::pair<std::string, std::string>> variables;
    // Stays a Python object until build() walks it. Its names cannot be resolved earlier, since
    // they may refer to these variables or to those of a Lambda further out.
    py::object body;
};

// A name in the text form: plain when it is one, else in backquotes.
std::string quoted(const std::string& name)
{
    // A plain name starts with a letter or an underscore and goes on with letters, digits,
    // underscores or apostrophes. The empty name fails the first test and comes out as two
    // backquotes. The casts are needed because the character functions are undefined for negative
    // values, which a char above 127 can have.
    bool plain =
        !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
    for (const char c : name)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\'');
    if (plain)
        return name;
    // A backquote within the name is doubled so that it does not end the quotation: a-b becomes
    // `a-b`, and a`b becomes `a``b`.
    std::string text = "`";
    for (const char c : name) {
        text += c;
        if (c == '`')
            text += '`';
    }
    return text + "`";
}

// Builds a term of the main runner's host from Python objects, without
// recursion: an int is an integer constant of type int, a str a name (a
// bound variable, else a free variable met before, else a named constant),
// a tuple or a list (head, arguments...) an application, Var, Symbol,
// Integer and Lambda what they say, and a Term of the same rules a copy.
class term_builder
{
  public:
    // Needs a core whose main runner is compiled. Everything is made in that runner's host, so a
    // builder must be used with the GIL held, like the runner itself.
    explicit term_builder(rules_core& core)
        : core_(core), ir_(core.main->host().ir()), environment_(core.main->host().environment())
    {
    }
    term_builder(const term_builder&) = delete;
    term_builder& operator=(const term_builder&) = delete;
    // After an exception the frames still on the stack own the parts they have collected, and
    // those are deleted here. After a successful build `frames_` is empty and only the builder's
    // holds on the variables are given back.
    ~term_builder()
    {
        for (frame& f : frames_)
            for (term_node* part : f.parts)
                kst_delete_term_recursively(ir_, part);
        for (variable_node* v : held_)
            kst_delete_variable(ir_, v);
    }

    // Walks the objects depth first with `frames_` as an explicit stack, so deep nesting costs
    // heap and no C stack. For ("f", 1, ("g", 2)) the outer frame collects f and 1, the inner
    // tuple pushes a second frame that collects g and 2, and the finished inner term becomes the
    // third part of the outer one.
    term_node* build(py::handle root)
    {
        // A leaf comes back finished and the loop is skipped. A compound object gives null and
        // leaves a frame, and the result is then set when the last frame is finished.
        term_node* result = leaf_or_frame(root);
        while (!frames_.empty()) {
            frame& f = frames_.back();
            // The number of parts made so far is also the index of the next item, so an item that
            // pushes a frame is not visited again: its term is appended before this frame is
            // looked at once more.
            if (f.parts.size() < f.items.size()) {
                const py::object item = f.items[f.parts.size()];
                // leaf_or_frame may push a frame and so move the whole vector, which leaves `f`
                // dangling. The frame is therefore found again by its index.
                const std::size_t at = frames_.size() - 1;
                term_node* made = leaf_or_frame(item);
                if (made != nullptr)
                    frames_[at].parts.push_back(made);
                continue;
            }
            term_node* made = finish(f);
            // The frame goes before its term is handed on, so that back() below is the parent, the
            // frame that was waiting for this part.
            frames_.pop_back();
            if (frames_.empty())
                result = made;
            else
                frames_.back().parts.push_back(made); // room was reserved
        }
        return result;
    }

  private:
    // One compound object under construction. `parts` holds the terms made from the first `items`,
    // in the same order, and the frame owns them until finish() has put them into a term.
    struct frame {
        bool abstraction = false;
        std::vector<py::object> items;
        std::vector<term_node*> parts;
        std::vector<variable_node*> binders; // an abstraction's
        std::size_t scope = 0;               // the bound names before them
    };

    term_node* finish(frame& f)
    {
        term_node* made;
        if (f.abstraction) {
            made = kst_new_abstraction(ir_, 0, static_cast<uint32_t>(f.binders.size()),
                                       f.binders.data(), f.parts[0]);
            // The names of this abstraction go out of scope now that its body is built, and an
            // outer variable of the same name can be found again. With 2 names bound outside and 3
            // here, the list shrinks from 5 to 2.
            bound_.resize(f.scope);
        } else {
            made = kst_new_application_n(ir_, 0, static_cast<uint32_t>(f.parts.size()),
                                         f.parts.data());
        }
        // The parts belong to the new term now. If they stayed in the frame, an exception before
        // the frame is popped would make the destructor delete them as well. They are cleared
        // after the call so that a throw from it leaves them with the frame.
        f.parts.clear();
        return made;
    }

    // Turns the parser's error into a ValueError that quotes the type's text, because a type given
    // to build() has no place in a file that could be reported.
    type_node* parse_type(const std::string& text)
    {
        const kir_text t{text.data(), text.size()};
        try {
            return kst_parse_type(environment_, &t);
        } catch (const kir_parse_error& error) {
            throw py::value_error("type `" + text + "`: " + error.reason());
        }
    }

    // Integers and symbols are built by way of their text, so the constant parser decides what is
    // well formed and which types exist. Its errors become ValueErrors that quote the text.
    term_node* constant_term(const std::string& text)
    {
        const kir_text t{text.data(), text.size()};
        constant_node* c = nullptr;
        try {
            c = kst_parse_constant(environment_, &t);
        } catch (const kir_parse_error& error) {
            throw py::value_error("constant `" + text + "`: " + error.reason());
        }
        // Gives back the hold on the parsed constant when the function is left, whether the
        // constant term was made or making it threw.
        struct drop {
            _ir_context* ir;
            constant_node* c;
            ~drop() { kst_delete_constant(ir, c); }
        } ours{ir_, c};
        return kst_new_constant_term(ir_, 0, c);
    }

    // Makes a new variable at each call, even for a name and type seen before. That is right for
    // binders, which must differ from each other; free_variable does its own lookup first so that
    // equal free variables are one.
    variable_node* new_variable(const std::string& name, const std::string& type_text)
    {
        type_node* type = parse_type(type_text);
        struct drop {
            _ir_context* ir;
            type_node* t;
            ~drop() { kst_delete_type(ir, t); }
        } ours{ir_, type};
        // Room is made before the variable exists, so the push_back below cannot fail for want of
        // memory and lose the hold just taken.
        held_.reserve(held_.size() + 1);
        variable_node* v = kst_new_variable_with_annotation(ir_, type, name.c_str());
        held_.push_back(kst_copy_variable(ir_, v));
        return v;
    }

    // Searches from the end, where the innermost binders are, so an inner x hides an outer x, and
    // of two binders with one name in the same Lambda the later one is found.
    variable_node* find_bound(const std::string& name) const
    {
        for (auto at = bound_.rbegin(); at != bound_.rend(); ++at)
            if (at->first == name)
                return at->second;
        return nullptr;
    }

    // A bound variable comes before a free one, and a free one before a constant, so a variable
    // can hide a constant of the rules. Free variables are known only once the walk has met them:
    // in ("f", Var("x", "int"), "x") both are one variable, while with the last two swapped the
    // str is looked up as a constant.
    term_node* name_term(const std::string& name)
    {
        if (variable_node* v = find_bound(name))
            return kst_new_variable_term(ir_, 0, v);
        for (const auto& [free_name, entry] : free_)
            if (free_name == name)
                return kst_new_variable_term(ir_, 0, entry.second);
        if (constant_node* c = kst_name_to_constant(environment_, name.c_str()))
            return kst_new_constant_term(ir_, 0, c);
        throw py::value_error("unknown name `" + name +
                              "`: no variable in scope and no constant "
                              "of the rules");
    }

    // To be called only when the Var has a type, which leaf_or_frame checks. A bound variable of
    // the same name is not considered: a typed Var is free even inside a Lambda that binds its
    // name.
    term_node* free_variable(const py_var& var)
    {
        const std::string type_text = *var.type;
        for (const auto& [name, entry] : free_) {
            if (name != var.name)
                continue;
            // The types are compared as text, not as parsed types, so two spellings of one type
            // count as different here.
            if (entry.first != type_text)
                throw py::value_error("free variable `" + var.name + "` has type " + entry.first +
                                      ", not " + type_text);
            return kst_new_variable_term(ir_, 0, entry.second);
        }
        free_.reserve(free_.size() + 1);
        variable_node* v = new_variable(var.name, type_text);
        free_.push_back({var.name, {type_text, v}});
        return kst_new_variable_term(ir_, 0, v);
    }

    // A leaf's term, or null once a frame for a compound object is pushed.
    term_node* leaf_or_frame(py::handle item)
    {
        // Tested before the integers because bool is a subclass of int in Python: True would
        // otherwise quietly become the constant 1.
        if (PyBool_Check(item.ptr()))
            throw py::type_error("a bool is no term: use the rules' constants (e.g. 'true')");
        if (py::isinstance<py::int_>(item)) {
            // Too large a value is reported through `overflow`, with no Python error set, so the
            // OverflowError is raised by hand. The range is that of a signed 64-bit number, from
            // -2^63 to 2^63 - 1.
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
            if (overflow != 0) {
                PyErr_SetString(PyExc_OverflowError, "an integer constant has 64 bits");
                throw py::error_already_set();
            }
            // -1 is both a valid integer and the sign of a failed conversion; only the error
            // indicator tells which it is.
            if (value == -1 && PyErr_Occurred() != nullptr)
                throw py::error_already_set();
            return constant_term(std::to_string(value));
        }
        if (py::isinstance<py::str>(item))
            return name_term(item.cast<std::string>());
        if (py::isinstance<py_term>(item)) {
            const py_term& t = item.cast<const py_term&>();
            // Nodes belong to the host of one core, so a term of another core cannot become part
            // of this one, even if both were compiled from the same text.
            if (t.root->core.get() != &core_)
                throw py::value_error("a Term of other rules: pass its text (str(term)) instead");
            // Cloned, because the Term given stays valid and unchanged in Python while the new
            // term may be rewritten.
            return kst_clone_term(ir_, t.node);
        }
        if (py::isinstance<py_var>(item)) {
            const py_var& v = item.cast<const py_var&>();
            // With a type the Var is always a free variable; without one it means the same as its
            // bare name.
            if (v.type)
                return free_variable(v);
            return name_term(v.name);
        }
        if (py::isinstance<py_symbol>(item)) {
            const py_symbol& s = item.cast<const py_symbol&>();
            // The name is quoted if it needs it, the type is taken as it is: Symbol("a b", "t")
            // becomes #`a b`:t.
            return constant_term("#" + quoted(s.name) + ":" + s.type);
        }
        if (py::isinstance<py_integer>(item)) {
            const py_integer& i = item.cast<const py_integer&>();
            return constant_term(std::to_string(i.value) + ":" + i.type);
        }
        if (py::isinstance<py_lambda>(item)) {
            const py_lambda& l = item.cast<const py_lambda&>();
            // The frame is filled completely before it is pushed. `scope` is taken before the new
            // names are added, since finish() cuts the list of bound names back to it, and the
            // names are bound before the body is visited, so the body can refer to them.
            frame f;
            f.abstraction = true;
            f.scope = bound_.size();
            f.items.push_back(l.body);
            // An abstraction has one part, its body. Its variables are made here at once and kept
            // in `binders`.
            f.parts.reserve(1);
            bound_.reserve(bound_.size() + l.variables.size());
            for (const auto& [name, type] : l.variables) {
                variable_node* v = new_variable(name, type);
                f.binders.push_back(v);
                bound_.push_back({name, v});
            }
            frames_.push_back(std::move(f));
            return nullptr;
        }
        if (py::isinstance<py::tuple>(item) || py::isinstance<py::list>(item)) {
            const py::sequence items = py::reinterpret_borrow<py::sequence>(item);
            // An application needs at least its head. A tuple of one item is accepted and gives an
            // application without arguments.
            if (py::len(items) == 0)
                throw py::value_error("an empty tuple is no term: an application is "
                                      "(head, arguments...)");
            frame f;
            // Each item is held by a reference of the frame's own, so the objects stay alive even
            // if a list changes during the walk.
            for (const py::handle part : items)
                f.items.push_back(py::reinterpret_borrow<py::object>(part));
            // Makes room for all the parts, so the push_back calls in build() never allocate and a
            // term just made cannot be lost to a failed allocation.
            f.parts.reserve(f.items.size());
            frames_.push_back(std::move(f));
            return nullptr;
        }
        throw py::type_error(
            "cannot make a term of " +
            py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
    }

    rules_core& core_;
    _ir_context* ir_;
    kir_environment* environment_;
    std::vector<frame> frames_;
    // A stack of the names in scope, innermost last: pushed when a Lambda's frame is made, cut
    // back when it is finished.
    std::vector<std::pair<std::string, variable_node*>> bound_;
    // Name, then the text of the type and the variable. Entries last for one build, so equal Vars
    // in two builds give two variables.
    std::vector<std::pair<std::string, std::pair<std::string, variable_node*>>> free_;
    std::vector<variable_node*> held_; // a hold of ours on every variable made
};

// A new term of the main runner's host from anything build() takes; C++
// exceptions of the term IR become Python ones.
term_node* make_term(rules_core& core, py::handle input)
{
    // The builder lives inside the try block, so when an exception reaches a handler its
    // unfinished parts are already deleted. The ValueErrors and TypeErrors that the builder raises
    // itself pass through unchanged.
    try {
        term_builder builder(core);
        return builder.build(input);
    } catch (const xfpy::memory_limit_reached& error) {
        xfpy::term_outcome out;
        out.kind = xfpy::failure::memory;
        out.text = error.what();
        out.line = out.column = 1;
        raise_term_error(out, "<term>");
    } catch (const ut_exception& error) {
        throw py::value_error(error.what());
    }
}

std::string text_of(py::handle input)
{
    if (py::isinstance<py::bytes>(input))
        return input.cast<std::string>();
    return input.cast<std::string>();
}

bool is_text(py::handle input)
{
    return py::isinstance<py::str>(input) || py::isinstance<py::bytes>(input);
}

// Rewrites one input on the main runner; raises its TermError. `keep`
// receives the normal form when given.
xfpy::term_outcome run_one(rules_core& core, py::handle input, term_node** keep)
{
    // Failures of the rewriting travel in `out` and are raised after on_main has returned, on the
    // thread that holds the GIL, because a Python exception cannot be made on the large-stack
    // thread.
    xfpy::term_outcome out;
    if (is_text(input)) {
        const std::string text = text_of(input);
        core.on_main([&] { core.main->run_text(text, core.stack_size, out, keep); });
    } else {
        // Built on the calling thread, as this reads Python objects; only the rewriting goes
        // through on_main. A Term passed in is cloned by the builder, so it keeps showing the term
        // it showed before.
        term_node* term = make_term(core, input);
        core.on_main([&] { core.main->run_term(term, core.stack_size, out, keep); });
    }
    if (out.kind != xfpy::failure::none)
        raise_term_error(out, "<term>");
    return out;
}

// Takes over a term of the main runner's host. The caller must not delete it afterwards, even if
// this throws.
std::shared_ptr<held_root> hold(rules_core& core, term_node* term)
{
    // Deletes the term if the held_root cannot be allocated. Once `root` exists it is the owner,
    // and the guard's pointer is cleared so that the term is not deleted under it.
    struct guard {
        _ir_context* ir;
        term_node* t;
        ~guard() { kst_delete_term_recursively(ir, t); }
    } owned{core.main->host().ir(), term};
    auto root = std::make_shared<held_root>(core.shared_from_this(), term);
    owned.t = nullptr;
    return root;
}

// ----------------------------------------------------------------- Rules

struct py_rules {
    std::shared_ptr<rules_core> core;
};

// Takes a str of names separated by commas or any iterable of str. The str is tested first because
// it is iterable itself and would otherwise come apart into single characters.
std::vector<std::string> names_of(py::handle names)
{
    std::vector<std::string> list;
    if (py::isinstance<py::str>(names)) {
        // "fold,simplify", as xfmr's --rule-sets
        const std::string text = names.cast<std::string>();
        std::size_t start = 0;
        // For "fold,simplify" the comma is at 4, giving "fold", and the next start is 5; then no
        // comma is found, and substr cuts the huge count down to what is left, "simplify". The
        // empty str gives an empty list. Blanks around a name stay part of it.
        while (!text.empty()) {
            const std::size_t comma = text.find(',', start);
            list.push_back(text.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        return list;
    }
    for (const py::handle name : py::reinterpret_borrow<py::iterable>(names))
        list.push_back(name.cast<std::string>());
    return list;
}

void select_rule_sets(rules_core& core, py::handle names)
{
    std::string unknown;
    // Changes the main runner alone. A batch gets the same selection because normalize_many reads
    // the enabled sets from this runner each time it starts.
    if (!core.main->rules().select_rule_sets(names_of(names), &unknown)) {
        std::string choices;
        for (const std::string& s : core.main->rules().rule_sets())
            choices += (choices.empty() ? "" : ", ") + s;
        throw py::value_error(
            "unknown rule set '" + unknown + "' (" +
            (choices.empty() ? std::string("the rules have none") : "the rules have " + choices) +
            ")");
    }
}

py::list enabled_rule_sets(const rules_core& core)
{
    py::list names;
    const std::vector<std::string>& sets = core.main->rules().rule_sets();
    const uint32_t mask = core.main->rules().enabled_rule_sets();
    // Bit i of the mask stands for the set at index i, in the order of the file: with three sets,
    // a mask of 5 (binary 101) gives the first and the third.
    for (std::size_t i = 0; i < sets.size(); ++i)
        if ((mask >> i & 1u) != 0)
            names.append(sets[i]);
    return names;
}

// The counts of the main runner and the pool's, added up (the pool's read
// with the GIL released while no batch runs).
struct totals {
    uint64_t terms = 0;
    uint64_t failures = 0;
    std::vector<uint64_t> rules;
    std::size_t peak = 0;
    std::size_t transformers = 0;
    xfpy::arc_usage arcs;
};

// Adds up per rule by index, which works because the runners of one core are compiled from the
// same request and number their rules alike.
totals count(rules_core& core)
{
    totals t;
    const uint32_t rule_count = core.main->rules().rule_count();
    t.rules.assign(rule_count, 0);
    const auto add = [&](const xfpy::runner& r) {
        t.terms += r.terms();
        t.failures += r.failures();
        for (uint32_t i = 0; i < rule_count; ++i)
            t.rules[i] += r.applications(i);
        // The largest peak of a single runner, not a sum: the limit on memory holds for each
        // runner by itself.
        t.peak = std::max(t.peak, r.memory().peak_bytes());
        ++t.transformers;
    };
    // Read before the GIL is given up, since the GIL is what guards the main runner; `busy` guards
    // the pool.
    add(*core.main);
    std::vector<const xfc::transformer*> transformers{&core.main->rules()};
    {
        // The GIL is released before waiting for `busy`, or every Python thread would stand still
        // until a running batch ends. Being declared first, it is also taken back last, after the
        // unlock. A thread that held `busy` while waiting for the GIL could deadlock with one that
        // does the opposite.
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(core.busy);
        for (const auto& r : core.pool.runners()) {
            add(*r);
            transformers.push_back(&r->rules());
        }
        // Counted over the main runner and the pool together, since an arc that one thread left
        // alone may have been taken by another.
        t.arcs = xfpy::count_arcs(transformers);
    }
    return t;
}

py::dict rule_counts(const rules_core& core, const totals& t)
{
    py::dict rules;
    for (uint32_t i = 0; i < t.rules.size(); ++i)
        rules[py::str(core.main->rules().rule_name(i))] = t.rules[i];
    return rules;
}

py::dict stats(rules_core& core)
{
    const totals t = count(core);
    const xfc::statistics sizes = core.main->rules().sizes();
    uint64_t rewrites = 0;
    uint64_t fired = 0;
    // The rewrites are the sum of the rules' counts: 3, 0 and 2 give 5 rewrites and 2 rules fired.
    for (const uint64_t n : t.rules) {
        rewrites += n;
        fired += n != 0 ? 1 : 0;
    }
    py::dict d;
    d["terms"] = t.terms;
    d["errors"] = t.failures;
    d["rewrites"] = rewrites;
    d["rules"] = rule_counts(core, t);
    d["rules_fired"] = fired;
    d["rule_count"] = sizes.rules;
    d["rule_records"] = sizes.rule_records;
    d["pids"] = sizes.pids;
    d["states"] = sizes.states;
    d["step_table"] = sizes.dense ? "dense" : "hashed";
    d["engine"] = core.main->on_library() ? "library" : "engine";
    d["transformers"] = t.transformers;
    // The peak looks at the pool's runners too; the live bytes in the next entry are those of the
    // main runner alone.
    d["peak_memory"] = t.peak;
    d["live_memory"] = core.main->memory().live_bytes();
    return d;
}

py::dict coverage(rules_core& core)
{
    const totals t = count(core);
    py::list fired;
    py::list unfired;
    // Puts each rule into exactly one of the two lists, in index order, so together they have as
    // many entries as `rule_count`.
    for (uint32_t i = 0; i < t.rules.size(); ++i)
        (t.rules[i] != 0 ? fired : unfired).append(core.main->rules().rule_name(i));
    py::dict d;
    d["rules"] = rule_counts(core, t);
    d["fired"] = fired;
    d["unfired"] = unfired;
    d["rule_count"] = t.rules.size();
    // None says that the arcs were not counted, which is different from a count of 0.
    d["arcs"] = t.arcs.known ? py::object(py::int_(t.arcs.arcs)) : py::object(py::none());
    d["unused_arcs"] = t.arcs.known ? py::object(py::int_(t.arcs.unused)) : py::object(py::none());
    return d;
}

void reset_counts(rules_core& core)
{
    // The main runner's counts are reset under the GIL and the pool's under `busy`, as count()
    // reads them. If a batch is running, this waits for it to end and then clears its counts as
    // well.
    core.main->reset_counts();
    py::gil_scoped_release released;
    const std::lock_guard<std::mutex> lock(core.busy);
    for (const auto& r : core.pool.runners())
        r->reset_counts();
}

py::list normalize_many(rules_core& core, py::iterable lines, std::optional<long> threads,
                        bool pids, const std::string& errors, const std::string& file)
{
    // Checked before the lines are read, so a misspelt mode neither uses up an iterator nor costs
    // a batch.
    if (errors != "raise" && errors != "none" && errors != "return")
        throw py::value_error("errors must be 'raise', 'none' or 'return', not '" + errors + "'");
    xfpy::batch_settings settings;
    if (threads) {
        if (*threads < 1)
            throw py::value_error("threads must be at least 1");
        // More than 1024 threads are quietly cut down to 1024, which also keeps the conversion to
        // unsigned within range.
        settings.threads = static_cast<unsigned>(std::min<long>(*threads, 1024));
    } else {
        // hardware_concurrency() may return 0 when the number is unknown; the batch still gets one
        // thread.
        settings.threads = std::max(1u, std::thread::hardware_concurrency());
    }
    // The settings are copied while the GIL is held. Once it is released another Python thread may
    // change the properties of the Rules, and that must not affect a batch halfway through.
    settings.rule_sets = core.main->rules().enabled_rule_sets();
    settings.max_memory = core.max_memory;
    settings.max_rewrites = core.max_rewrites;
    settings.stack_size = core.stack_size;
    settings.type_check = core.type_check;

    std::vector<std::string> texts;
    // All the lines are copied into C++ strings first, because the worker threads run without the
    // GIL and cannot read Python objects. The iterable may be a file or a generator; an error that
    // it raises ends the call before any term is rewritten.
    for (const py::handle line : lines) {
        if (!is_text(line))
            throw py::type_error(
                "normalize_many takes terms as text (str), not " +
                py::str(py::type::handle_of(line).attr("__name__")).cast<std::string>());
        // A line's terminator is not part of its term.
        std::string text = text_of(line);
        // Removes one line end at most: "a\r\n" and "a\n" both become "a", while a "\r" without a
        // "\n" after it is kept. Lines read from an open file can so be passed as they are.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
        }
        texts.push_back(std::move(text));
    }
    std::vector<xfpy::term_outcome> results;
    {
        // Batches of one core run one after the other, as they share the pool. The lock is
        // declared after the release so that it is dropped before the GIL is taken back; the other
        // order could deadlock with a thread that holds the GIL and wants the lock.
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(core.busy);
        core.pool.run(texts, settings, results);
    }

    py::list out(results.size());
    // Back under the GIL, the outcomes become Python objects in the order of the lines. With
    // 'raise' the error is that of the lowest failing index, whichever thread failed first, and it
    // comes only after the whole batch has run, so the counts include the other lines.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const xfpy::term_outcome& r = results[i];
        if (r.kind != xfpy::failure::none) {
            if (errors == "raise")
                raise_term_error(r, file, i);
            out[i] = errors == "none" ? py::object(py::none()) : term_error(r, file, i);
            continue;
        }
        if (pids)
            out[i] = py::make_tuple(r.text, core.pid_name(r.pid));
        else
            out[i] = py::str(r.text);
    }
    return out;
}

py_rules compile_text(const std::string& text, const std::string& file, const std::string& engine,
                      bool coverage, const std::string& step, std::size_t max_memory,
                      uint64_t max_rewrites, std::size_t stack_size, bool type_check,
                      py::object rule_sets)
{
    py_rules rules{compile_core(text, file, engine, coverage, step, max_memory, max_rewrites,
                                stack_size, type_check)};
    // None leaves the selection that the compiled rules start with. An unknown name raises, and
    // the Rules just compiled is dropped with it.
    if (!rule_sets.is_none())
        select_rule_sets(*rules.core, rule_sets);
    return rules;
}

std::string severity_name(const xfc::diagnostic& d)
{
    return d.level == xfc::diagnostic::severity::error ? "error" : "warning";
}

// Python's own repr, so quotes, backslashes and control characters come out escaped as a Python
// user expects.
std::string repr_text(const std::string& text)
{
    return py::repr(py::str(text)).cast<std::string>();
}

} // namespace

PYBIND11_MODULE(ir_xfmr, m)
{
    m.doc() = "Term transformers compiled from rule files, run over terms of the term IR.";

    // Run in the module's own dictionary, so the classes become attributes of the module, and
    // _make_term_error can be found there by name when a TermError is unpickled. It has to come
    // before the lookups below.
    py::exec(exception_source, m.attr("__dict__"));
    exceptions = new exception_types{};
    exceptions->compile_error = m.attr("CompileError");
    exceptions->term_error = m.attr("TermError");
    exceptions->parse_error = m.attr("ParseError");
    exceptions->type_error = m.attr("TypeMismatchError");
    exceptions->memory_error = m.attr("MemoryLimitError");
    exceptions->rewrite_error = m.attr("RewriteLimitError");

    m.attr("DEFAULT_MAX_MEMORY") = xfpy::default_max_memory;
    m.attr("DEFAULT_MAX_REWRITES") = xfpy::default_max_rewrites;
    m.attr("DEFAULT_STACK_SIZE") = xfpy::default_stack_size;

    py::class_<xfc::diagnostic>(m, "Diagnostic",
                                "What the rule compiler said about a place of a "
                                "rule file.")
        .def_readonly("file", &xfc::diagnostic::file)
        .def_readonly("line", &xfc::diagnostic::line)
        .def_readonly("column", &xfc::diagnostic::column)
        .def_readonly("message", &xfc::diagnostic::message)
        .def_property_readonly("severity", &severity_name, "'error' or 'warning'")
        .def_property_readonly("text", &xfc::diagnostic::text, "FILE:LINE:COL: error: MESSAGE")
        .def("__str__", &xfc::diagnostic::text)
        .def("__repr__",
             [](const xfc::diagnostic& d) { return "<Diagnostic " + repr_text(d.text()) + ">"; });

    py::class_<py_term>(m, "Term",
                        "A term, read-only: a normal form that evaluate() gave, or a term that "
                        "parse() or build() made.")
        .def_property_readonly(
            "kind", [](const py_term& t) { return kind_text(kir_kind(t.node)); },
            "'constant', 'variable', 'abstraction' or 'application'")
        .def_property_readonly("head", &term_head, "An application's head (a Term), else None.")
        .def_property_readonly("args", &term_args,
                               "An application's arguments after its head (a tuple of Terms), "
                               "else ().")
        .def_property_readonly("value", &term_value,
                               "A constant's value: an int, or a symbol's name (a named constant "
                               "is the symbol of its name); else None.")
        .def_property_readonly("type", &term_type,
                               "The text of a constant's or a variable's type, else None.")
        .def_property_readonly(
            "name",
            [](const py_term& t) -> py::object {
                if (kir_kind(t.node) != KIR_VARIABLE)
                    return py::none();
                return py::str(kir_variable_of(t.node)->name);
            },
            "A variable's name, else None.")
        .def_property_readonly(
            "body",
            [](const py_term& t) -> py::object {
                if (kir_kind(t.node) != KIR_ABSTRACTION)
                    return py::none();
                term_node* body = *kir_body_slot(t.node);
                return body != nullptr ? py::cast(t.part(body)) : py::none();
            },
            "An abstraction's body, else None.")
        .def_property_readonly(
            "variables",
            [](const py_term& t) {
                py::list binders;
                if (kir_kind(t.node) == KIR_ABSTRACTION) {
                    // The node is read as its concrete type, which the test of the kind above
                    // allows. The pairs hold text, not Terms, so they do not keep the term alive.
                    const auto* a = reinterpret_cast<const kir_abstraction*>(t.node);
                    for (uint32_t i = 0; i < a->variable_count; ++i)
                        binders.append(py::make_tuple(a->variables[i]->name,
                                                      t.type_text(a->variables[i]->type)));
                }
                return py::tuple(binders);
            },
            "An abstraction's bound variables as (name, type) pairs, else ().")
        .def_property_readonly("pid", &py_term::pid, "The PID the term carries (0: none).")
        .def_property_readonly(
            "pid_name", [](const py_term& t) { return t.root->core->pid_name(t.pid()); },
            "The name of the term's PID.")
        .def_property_readonly("text", &py_term::text, "The term in the text form.")
        .def("__str__", &py_term::text)
        .def("__repr__", [](const py_term& t) { return "Term(" + repr_text(t.text()) + ")"; });

    py::class_<py_result>(m, "Result", "A term's normal form, with its PID and the rewrites.")
        .def_readonly("term", &py_result::term, "The normal form in the text form.")
        .def_readonly("pid_name", &py_result::pid_name, "The name of the normal form's PID.")
        .def_readonly("pid", &py_result::pid, "The normal form's PID.")
        .def_readonly("rewrites", &py_result::rewrites, "The rewrites it took.")
        .def_property_readonly(
            "tree",
            [](const py_result& r) {
                // Copies nothing: the Term shares the Result's root and stays valid after the
                // Result is gone.
                return py_term{r.root, r.root->term};
            },
            "The normal form as a Term.")
        .def("__str__", [](const py_result& r) { return r.term; })
        .def("__repr__", [](const py_result& r) {
            return "Result(term=" + repr_text(r.term) + ", pid_name=" + repr_text(r.pid_name) +
                   ", rewrites=" + std::to_string(r.rewrites) + ")";
        });

    py::class_<py_var>(m, "Var",
                       "A variable for build(): with a type, a free variable (the same "
                       "name and type is the same one within a build); without, the "
                       "variable of that name in scope.")
        .def(py::init([](std::string name, std::optional<std::string> type) {
                 return py_var{std::move(name), std::move(type)};
             }),
             "name"_a, "type"_a = py::none())
        .def_readonly("name", &py_var::name)
        .def_readonly("type", &py_var::type)
        .def("__repr__", [](const py_var& v) {
            return "Var(" + repr_text(v.name) + (v.type ? ", " + repr_text(*v.type) : "") + ")";
        });
    py::class_<py_symbol>(m, "Symbol", "A symbol constant for build(): #NAME:TYPE.")
        .def(py::init([](std::string name, std::string type) {
                 return py_symbol{std::move(name), std::move(type)};
             }),
             "name"_a, "type"_a)
        .def_readonly("name", &py_symbol::name)
        .def_readonly("type", &py_symbol::type)
        .def("__repr__", [](const py_symbol& s) {
            return "Symbol(" + repr_text(s.name) + ", " + repr_text(s.type) + ")";
        });
    py::class_<py_integer>(m, "Integer",
                           "An integer constant of an integer type for build(): "
                           "VALUE:TYPE (a plain int is of type int).")
        .def(py::init([](int64_t value, std::string type) {
                 return py_integer{value, std::move(type)};
             }),
             "value"_a, "type"_a = "int")
        .def_readonly("value", &py_integer::value)
        .def_readonly("type", &py_integer::type)
        .def("__repr__", [](const py_integer& i) {
            return "Integer(" + std::to_string(i.value) + ", " + repr_text(i.type) + ")";
        });
    py::class_<py_lambda>(m, "Lambda",
                          "An abstraction for build(): bound variables (Vars with "
                          "types, or (name, type) pairs) and a body in which their "
                          "names refer to them.")
        .def(py::init([](py::iterable variables, py::object body) {
                 py_lambda l;
                 for (const py::handle v : variables) {
                     // A Var is tested first, and anything else must convert to a pair of two
                     // strings, or the cast raises. Both forms end up as the same pair, so the
                     // builder knows only one.
                     if (py::isinstance<py_var>(v)) {
                         const py_var& var = v.cast<const py_var&>();
                         // Without a type a Var means a variable that exists already, so it cannot
                         // introduce a new one.
                         if (!var.type)
                             throw py::value_error("a bound variable needs a type: Var('" +
                                                   var.name + "', 'int')");
                         l.variables.push_back({var.name, *var.type});
                     } else {
                         l.variables.push_back(v.cast<std::pair<std::string, std::string>>());
                     }
                 }
                 l.body = std::move(body);
                 return l;
             }),
             "variables"_a, "body"_a)
        .def_property_readonly("variables", [](const py_lambda& l) { return l.variables; })
        .def_readonly("body", &py_lambda::body);

    py::class_<py_rules>(m, "Rules", "A compiled rule file (compile(), compile_file()).")
        .def(
            "normalize",
            [](py_rules& r, py::object term) { return run_one(*r.core, term, nullptr).text; },
            "term"_a,
            "The normal form of a term (text, a Term, or what build() takes), as text. Raises "
            "a TermError when it cannot be rewritten.")
        .def(
            "evaluate",
            [](py_rules& r, py::object term) {
                // Set by the run when it succeeds. When the term fails, run_one raises and the
                // lines below are not reached.
                term_node* kept = nullptr;
                const xfpy::term_outcome out = run_one(*r.core, term, &kept);
                return py_result{out.text, r.core->pid_name(out.pid), out.pid, out.rewrites,
                                 hold(*r.core, kept)};
            },
            "term"_a, "The normal form of a term as a Result: its text, PID, rewrites and tree.")
        .def(
            "normalize_many",
            [](py_rules& r, py::iterable lines, std::optional<long> threads, bool pids,
               const std::string& errors, const std::string& file) {
                return normalize_many(*r.core, lines, threads, pids, errors, file);
            },
            "lines"_a, "threads"_a = py::none(), py::kw_only(), "pids"_a = false,
            "errors"_a = "raise", "file"_a = "<terms>",
            "The normal forms of terms given as text, in their order, rewritten over `threads` "
            "threads (default: one a core) with the GIL released, each thread with a transformer "
            "of its own. pids=True gives (text, PID name) pairs. errors: 'raise' (the first "
            "failing line's TermError), 'none' (None in its place) or 'return' (its TermError "
            "in its place).")
        .def(
            "parse",
            [](py_rules& r, const std::string& text) {
                rules_core& core = *r.core;
                term_node* term = nullptr;
                try {
                    // Parsed on the calling thread and not through on_main, for nothing is
                    // evaluated. A parse error keeps the line and column that the parser found and
                    // becomes the same ParseError that normalize() raises.
                    term = core.main->host().parse(text);
                } catch (const kir_parse_error& error) {
                    xfpy::term_outcome out;
                    out.kind = xfpy::failure::parse;
                    out.text = error.reason();
                    out.line = error.line();
                    out.column = error.column();
                    raise_term_error(out, "<term>");
                }
                // hold() takes over the term, and the Term shows its root node.
                return py_term{hold(core, term), term};
            },
            "text"_a, "A Term of the text, not rewritten (its PIDs are 0).")
        .def(
            "build",
            [](py_rules& r, py::object term) {
                term_node* made = make_term(*r.core, term);
                return py_term{hold(*r.core, made), made};
            },
            "term"_a,
            "A Term made of Python objects, not rewritten: an int is an integer of type int, a "
            "str a name (a bound variable, a free variable met before, or a constant of the "
            "rules), a tuple (head, arguments...) an application; Var, Symbol, Integer and "
            "Lambda; a Term of these rules is copied.")
        .def_property_readonly(
            "rule_sets", [](const py_rules& r) { return r.core->main->rules().rule_sets(); },
            "The rule sets, in the order the file names them.")
        .def_property_readonly("enabled_rule_sets",
                               [](const py_rules& r) { return enabled_rule_sets(*r.core); })
        .def(
            "select_rule_sets",
            [](py_rules& r, py::object names) { select_rule_sets(*r.core, names); }, "names"_a,
            "Enables exactly the named rule sets (a list, or a str of names separated by "
            "commas); ValueError for an unknown one.")
        .def_property_readonly(
            "rules",
            [](const py_rules& r) {
                std::vector<std::string> names;
                const xfc::transformer& t = r.core->main->rules();
                for (uint32_t i = 0; i < t.rule_count(); ++i)
                    names.push_back(t.rule_name(i));
                return names;
            },
            "The rules' names, in file order.")
        .def_property_readonly("file", [](const py_rules& r) { return r.core->request.file; })
        .def_property_readonly("source", [](const py_rules& r) { return r.core->request.source; })
        .def_property_readonly(
            "diagnostics", [](const py_rules& r) { return r.core->diagnostics; },
            "The compiler's warnings about the file.")
        .def_property_readonly(
            "engine",
            [](const py_rules& r) { return r.core->main->on_library() ? "library" : "engine"; },
            "What rewrites: 'engine', or 'library'.")
        .def_property_readonly(
            "engine_note",
            [](const py_rules& r) -> py::object {
                const xfc::engine* e = r.core->main->engine();
                // A note exists only when there is an engine and it does not run the rules.
                // Without an engine, or with one that does run them, the answer is None.
                if (e == nullptr || e->runs_rules())
                    return py::none();
                return py::str(e->unsupported());
            },
            "Why the engine leaves the file to the library, or None.")
        .def_property(
            "max_memory", [](const py_rules& r) { return r.core->max_memory; },
            [](py_rules& r, std::size_t bytes) {
                // Written twice on purpose: the core's value is for later batches, the main
                // runner's for single terms. set_limits takes both limits together, so the one
                // that does not change is passed again.
                r.core->max_memory = bytes;
                r.core->main->set_limits(bytes, r.core->max_rewrites);
            },
            "The most live bytes of heap a transformer may hold (0: no limit); each thread of a "
            "batch has its own.")
        .def_property(
            "max_rewrites", [](const py_rules& r) { return r.core->max_rewrites; },
            [](py_rules& r, uint64_t n) {
                r.core->max_rewrites = n;
                r.core->main->set_limits(r.core->max_memory, n);
            },
            "The most rewrites of one term in the engine (0: no limit).")
        .def_property(
            "stack_size", [](const py_rules& r) { return r.core->stack_size; },
            [](py_rules& r, std::size_t bytes) {
                if (bytes < xfpy::minimum_stack_size)
                    throw py::value_error("stack_size must be at least " +
                                          std::to_string(xfpy::minimum_stack_size) + " bytes");
                // Nothing is restarted here; on_main compares the sizes at the next library
                // evaluation and replaces its thread then.
                r.core->stack_size = bytes;
            },
            "The stack of the threads that evaluate in the library.")
        .def_property(
            "type_check", [](const py_rules& r) { return r.core->type_check; },
            [](py_rules& r, bool on) {
                // As with the limits, the core's flag goes to later batches and the main runner is
                // told at once.
                r.core->type_check = on;
                r.core->main->set_type_check(on);
            },
            "Whether a term that does not fit the types the rules declare fails "
            "(TypeMismatchError).")
        .def(
            "stats", [](py_rules& r) { return stats(*r.core); },
            "Counts and sizes: terms, errors, rewrites, each rule's count, the automaton's "
            "size, the peak of the heap.")
        .def(
            "coverage", [](py_rules& r) { return coverage(*r.core); },
            "Which rules fired (and how often), and with coverage=True the arcs of the "
            "automaton that no step took.")
        .def("reset_counts", [](py_rules& r) { reset_counts(*r.core); })
        .def("__repr__", [](const py_rules& r) {
            const xfc::transformer& t = r.core->main->rules();
            return "<ir_xfmr.Rules " + repr_text(r.core->request.file) + ": " +
                   std::to_string(t.rule_count()) + " rules, " +
                   (r.core->main->on_library() ? "library" : "engine") + ">";
        });

    const char* compile_doc =
        "Compiles rules: engine='engine' (the rewriting engine) or 'library'; coverage=True "
        "counts the automaton's arcs (in the library); step='automatic', 'dense' or 'hashed'; "
        "max_memory, max_rewrites and stack_size as xfmr's; type_check=False rewrites terms that "
        "do not fit the declared types (xfmr --no-type-check); rule_sets enables only those. "
        "Raises CompileError with the diagnostics.";
    m.def("compile", &compile_text, "text"_a, "file"_a = "<rules>", py::kw_only(),
          "engine"_a = "engine", "coverage"_a = false, "step"_a = "automatic",
          "max_memory"_a = xfpy::default_max_memory, "max_rewrites"_a = xfpy::default_max_rewrites,
          "stack_size"_a = xfpy::default_stack_size, "type_check"_a = true,
          "rule_sets"_a = py::none(), compile_doc);
    m.def(
        "compile_file",
        [](py::object path, const std::string& engine, bool coverage, const std::string& step,
           std::size_t max_memory, uint64_t max_rewrites, std::size_t stack_size, bool type_check,
           py::object rule_sets) {
            const py::module_ builtins = py::module_::import("builtins");
            // Gives the file's name as text for a str, bytes or path object. It comes before the
            // opening, so what is no path, a file descriptor for instance, raises a TypeError
            // while nothing is open.
            const std::string file =
                py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
            // Opened as binary so that the rules reach the compiler byte for byte, with no
            // decoding and no change of line ends, which would shift the columns of diagnostics.
            py::object handle = builtins.attr("open")(path, "rb");
            py::object content;
            // Stands in for Python's `with`: the file is closed both when reading fails, after
            // which the error goes on to the caller, and when it succeeds, before the compilation
            // starts.
            try {
                content = handle.attr("read")();
            } catch (...) {
                handle.attr("close")();
                throw;
            }
            handle.attr("close")();
            // From here on it is the same as compile(), with the path in the place of the `file`
            // argument, so that diagnostics name the file.
            return compile_text(content.cast<std::string>(), file, engine, coverage, step,
                                max_memory, max_rewrites, stack_size, type_check, rule_sets);
        },
        "path"_a, py::kw_only(), "engine"_a = "engine", "coverage"_a = false,
        "step"_a = "automatic", "max_memory"_a = xfpy::default_max_memory,
        "max_rewrites"_a = xfpy::default_max_rewrites, "stack_size"_a = xfpy::default_stack_size,
        "type_check"_a = true, "rule_sets"_a = py::none(),
        "compile() of a file's text; the file's name is the path.");
    m.def("heap_blocks", &xfpy::counted_heap::blocks_everywhere,
          "The blocks live in every heap the module made, and those that heaps still held when "
          "they were destroyed (a leak); exact while no batch runs.");
}
