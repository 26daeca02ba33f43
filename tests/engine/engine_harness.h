// engine_harness.h - what the engine's suites share: the project's rule
// files, how one is compiled, terms compared node by node, and whether an
// engine program builds a template subterm once for several places.
#pragma once


#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <k_ir/k_ir.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "large_stack.h"

namespace xf_engine_test
{

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline fs::path source_dir()
{
    return fs::path(XF_SOURCE_DIR);
}

// The path of a file of the project, relative to its top ("examples/peano/peano.xfr").
inline std::string project_path(const fs::path& path)
{
    return fs::relative(path, source_dir()).generic_string();
}

// Every rule file of the project, sorted: examples/**, bench/rules,
// tests/rules and tests/golden (some of the last do not compile).
inline std::vector<fs::path> project_rule_files()
{
    std::vector<fs::path> files;
    const fs::path top = source_dir();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top / "examples"))
        if (entry.path().extension() == ".xfr")
            files.push_back(entry.path());
    for (const char* dir : {"bench/rules", "tests/rules", "tests/golden"})
        for (const fs::directory_entry& entry : fs::directory_iterator(top / dir))
            if (entry.path().extension() == ".xfr")
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// How a file is compiled: tests/rules/user_builders.xfr calls @mk, which
// here gives back its first argument.
inline xfc::options options_for(const fs::path& path)
{
    xfc::options options;
    options.file = path.filename().string();
    options.builders.push_back({"mk", [](const xfc::builder_call& call) {
                                    return kst_clone_term(call.h.ir(), call.arguments.at(0));
                                }});
    return options;
}

inline std::unique_ptr<xfc::transformer> compile_text(xfc::host& host, const std::string& text,
                                                      const xfc::options& options)
{
    std::vector<xfc::diagnostic> diagnostics;
    auto t = xfc::transformer::compile(host, text, options, diagnostics);
    if (!t)
        for (const xfc::diagnostic& d : diagnostics)
            ADD_FAILURE() << d.text();
    return t;
}

// At most `limit` bytes of a text, for messages.
inline std::string shortened(const std::string& text, std::size_t limit = 400)
{
    return text.size() <= limit
               ? text
               : text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The first place where the engine's term `b` differs from the library's
// `a` in shape, constants or (with `infos`) info fields, or in the root's
// annotation field (inside the result the two differ by design: a node a
// rule binds or builds reads 0 in the library, and a variable used twice
// is a copy there and one node in the engine), or with `annotations` in
// every node's annotation field (two terms of one side). Given as a path of argument
// indices from the root; "" where they agree. Variables are left to the
// printed form (each run of a template binder makes new ones). Not
// recursive.
inline std::string first_difference(term_node* a, term_node* b, bool infos = true,
                                    bool annotations = false)
{
    struct place {
        term_node* a;
        term_node* b;
        std::string path;
    };
    std::vector<place> work{{a, b, "root"}};
    while (!work.empty()) {
        place p = std::move(work.back());
        work.pop_back();
        if (p.a == nullptr || p.b == nullptr) {
            if (p.a != p.b)
                return p.path + ": an empty slot on one side only";
            continue;
        }
        if (kir_kind(p.a) != kir_kind(p.b))
            return p.path + ": kind " + std::to_string(kir_kind(p.a)) + " against " +
                   std::to_string(kir_kind(p.b));
        if (infos && kir_info(p.a) != kir_info(p.b))
            return p.path + ": info " + std::to_string(kir_info(p.a)) + " against " +
                   std::to_string(kir_info(p.b));
        if ((annotations || p.a == a) && p.a->annotation != p.b->annotation)
            return p.path + ": annotation " + std::to_string(p.a->annotation) + " against " +
                   std::to_string(p.b->annotation);
        switch (kir_kind(p.a)) {
        case KIR_CONSTANT:
            if (kir_constant_of(p.a) != kir_constant_of(p.b))
                return p.path + ": another constant";
            break;
        case KIR_VARIABLE:
            break;
        case KIR_ABSTRACTION:
            work.push_back({*kir_body_slot(p.a), *kir_body_slot(p.b), p.path + ".body"});
            break;
        default: {
            const uint32_t count = kir_argument_count(p.a);
            if (count != kir_argument_count(p.b))
                return p.path + ": " + std::to_string(count) + " slots against " +
                       std::to_string(kir_argument_count(p.b));
            for (uint32_t i = 0; i < count; ++i)
                work.push_back({kir_argument_slots(p.a)[i], kir_argument_slots(p.b)[i],
                                p.path + "." + std::to_string(i)});
        }
        }
    }
    return "";
}

// A copy of a term with its annotation fields (kst_clone_term gives 0).
inline term_node* copy_of(_ir_context* ir, term_node* term)
{
    term_node* copy = kst_clone_term(ir, term);
    std::vector<std::pair<term_node*, term_node*>> work{{term, copy}};
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        to->annotation = from->annotation;
        if (kir_kind(from) == KIR_APPLICATION)
            for (uint32_t i = 0; i < kir_argument_count(from); ++i)
                work.emplace_back(kir_argument_slots(from)[i], kir_argument_slots(to)[i]);
        else if (kir_kind(from) == KIR_ABSTRACTION)
            work.emplace_back(*kir_body_slot(from), *kir_body_slot(to));
    }
    return copy;
}

// By rule: whether a case of it builds a subterm once for several places of
// its template (an apply, builtin or restore target used twice as an operand, or used
// as one and also the case's result). Only there may a rule's count in the
// engine be lower than in the library, and the info fields of the places
// differ (the library builds each place, taking the matched term's
// constants for the first).
inline std::vector<bool> rules_with_repeated_subterms(const xfc::engine_code::program& program)
{
    using xfc::engine_code::opcode;
    // The steps of conditions count at rule_count, for no rule.
    std::vector<bool> repeats(program.rule_count + 1, false);
    for (const xfc::engine_code::rule_case& c : program.cases) {
        std::vector<uint32_t> uses(c.registers, 0);
        std::vector<bool> built(c.registers, false);
        for (uint32_t k = c.first; k < c.first + c.count; ++k) {
            const xfc::engine_code::instruction& in = program.code[k];
            if (in.op != opcode::apply && in.op != opcode::builtin && in.op != opcode::restore)
                continue;
            built.at(in.target) = true;
            for (uint32_t o = in.first; o < in.first + in.count; ++o)
                if ((program.operands[o] & xfc::engine_code::sequence_operand) == 0) // a run is no subterm
                    ++uses.at(program.operands[o]);
        }
        for (uint32_t r = 0; r < c.registers; ++r)
            if (built[r] && (uses[r] > 1 || (uses[r] > 0 && r == c.result)))
                repeats.at(c.rule) = true;
    }
    return repeats;
}

inline bool has_repeated_subterm(const xfc::engine_code::program& program)
{
    const std::vector<bool> repeats = rules_with_repeated_subterms(program);
    return std::find(repeats.begin(), repeats.end(), true) != repeats.end();
}

} // namespace xf_engine_test
