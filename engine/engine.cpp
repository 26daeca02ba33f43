// engine.cpp - the rewriting engine (xfc/engine.h): a term of the term IR in,
// nodes of the store (store.h) normalized by the program's automaton and rule
// cases (xfc/engine_program.h), a labelled term of the term IR out.
//
// Three loops, none of them recursive on the C stack:
//   - in:   the term IR's term, post-order, into nodes; each application,
//           once its parts are in, is labelled and settled (below);
//   - settle: an application whose run ends where a rule fires is
//           rewritten by the rule's instructions; an application that an
//           instruction builds is labelled at once and, when a rule fires
//           there, its rule's frame goes on top of the frame that built it
//           and hands its result back into that frame's register;
//   - out:  the normal form, post-order, into the term IR's terms, each
//           labelled with its node's PID; a term that no rule touched is
//           labelled where it is, and a large part of it that no rule
//           touched is moved over from the old term.
#include <xfc/engine.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/one_thread.h"
#include "store.h"

namespace xfc
{

using engine_store::node;

namespace
{

constexpr uint32_t no_register = std::numeric_limits<uint32_t>::max();

// A small scope guard: runs its step on every way out unless dismissed.
template <class F> class on_exit
{
  public:
    explicit on_exit(F f) : f_(std::move(f)) {}
    ~on_exit()
    {
        if (armed_)
            f_();
    }
    on_exit(const on_exit&) = delete;
    on_exit& operator=(const on_exit&) = delete;
    void dismiss() { armed_ = false; }

  private:
    F f_;
    bool armed_ = true;
};

// The builtins' names in messages, by engine_code::builtin.
const char* const builtin_names[] = {"add", "sub", "mul", "neg", "sign", "quo", "rem", "equal",
                                     "differ", "lt", "le", "gt", "ge", "eq", "ne", "enabled"};

// Room for one more value, so that the push_back after it cannot throw
// (doubling: reserve(size + 1) would grow one at a time).
template <class T> void room_for_one(std::vector<T>& values)
{
    if (values.size() == values.capacity())
        values.reserve(2 * values.capacity() + 16);
}

} // namespace

struct engine::impl {
    one_thread evaluating; // one thread at a time in evaluate()
    impl(transformer& rules)
        : t(rules), h(rules.owner()), ir(h.ir()), program(rules.engine_program()), nodes(h.memory(), ir)
    {
        const _xf_state& state = t.state();
        evaluator = state.xfe;
        constants_record = state.xft;
        // One counter more: the steps of conditions count there, for nobody.
        counts.assign(program.rule_count + 1, 0);
        nodes.on_free_context = this;
        if (!program.unsupported.empty())
            return;
        on_exit undo([this] { release_constants(); });
        know_constants();
        build_table();
        std::vector<uint32_t>().swap(program.next); // the table holds it now
        lower();
        build_ends();
        undo.dismiss();
    }

    ~impl()
    {
        release_constants();
        h.memory()->release(frames);
        h.memory()->release(registers);
    }

    void release_constants()
    {
        for (node*& n : constant_nodes) {
            if (n == nullptr)
                continue;
            n->refs = 1;
            nodes.release(n);
            n = nullptr;
            --immortal_count;
        }
    }

    static void forget_annotation(void* context, node* n)
    {
        auto* self = static_cast<impl*>(context);
        if (!self->annotations.empty())
            self->annotations.erase(n);
    }

    // ------------------------------------------------------------ labels

    // The classifier's PID of a constant. The last constants classified in
    // this evaluate() call are kept by address, checked against type and
    // value (an address may be reused by another constant once the first is
    // gone, and between calls by another type too).
    uint32_t classify(constant_node* c)
    {
        classified_entry& e = classified[(reinterpret_cast<uintptr_t>(c) >> 5) % std::size(classified)];
        if (c != nullptr && e.constant == c && e.generation == generation && e.type == c->type &&
            e.word == c->value.word)
            return e.pid;
        const uint32_t pid = evaluator->classify_constant(evaluator->constant_context, c);
        if (c != nullptr)
            e = {c, c->type, c->value.word, pid, generation};
        return pid;
    }

    // The node of a constant of the input (info and annotation 0), one
    // reference the caller's: a constant of the transformer record (every
    // constant the rules name) has one immortal node, held as the record
    // holds the constant, so that a term's constants (the heads of its
    // applications among them) cost neither a node nor a hold of their own;
    // any other gets a node of its own.
    node* constant_node_of(constant_node* c)
    {
        const std::size_t mask = known_constants.size() - 1;
        for (std::size_t at = (reinterpret_cast<uintptr_t>(c) >> 4) & mask;; at = (at + 1) & mask) {
            const known_constant& k = known_constants[at];
            if (k.constant == c) {
                engine_store::hold(k.n);
                return k.n;
            }
            if (k.constant == nullptr)
                return nodes.new_constant(0, classify(c), c);
        }
    }

    // One immortal node for each constant of the transformer record (those
    // the instructions name and those the input may hold), and the table of
    // them by constant (open addressing, a power of two with room to spare).
    void know_constants()
    {
        constant_nodes.assign(constants_record->constant_count, nullptr);
        std::size_t room = 16;
        while (room < 2 * constants_record->constant_count + 1)
            room *= 2;
        known_constants.assign(room, {});
        for (std::size_t i = 0; i < constants_record->constant_count; ++i) {
            constant_node* c = constants_record->constants[i];
            if (c == nullptr)
                continue;
            node* n = nodes.new_constant(0, classify(c), c);
            n->refs = engine_store::immortal;
            constant_nodes[i] = n;
            ++immortal_count;
            std::size_t at = (reinterpret_cast<uintptr_t>(c) >> 4) & (room - 1);
            while (known_constants[at].constant != nullptr && known_constants[at].constant != c)
                at = (at + 1) & (room - 1);
            known_constants[at] = {c, constant_nodes[i]};
        }
    }

    uint32_t abstraction_pid(uint32_t body_pid) const
    {
        for (const auto& [body, abstraction] : program.abstraction_pairs)
            if (body == body_pid)
                return abstraction;
        return program.abstraction_default_pid;
    }

    // The automaton's table as the hot loop reads it: a row of `stride`
    // entries a state (a power of two), the leaf PIDs' columns first, then
    // one column (`leaf_count`) that every other PID reads, holding 0. Row 0
    // (the dead state) is all 0, so that a run needs no test of its own
    // until its end.
    void build_table()
    {
        shift = 0;
        while ((uint64_t{1} << shift) < uint64_t{program.leaf_count} + 1)
            ++shift;
        table.assign(static_cast<std::size_t>(program.start_state + 1) << shift, 0);
        for (uint32_t state = 1; state <= program.start_state; ++state)
            for (uint32_t l = 0; l < program.leaf_count; ++l)
                table[(static_cast<std::size_t>(state) << shift) + l] =
                    program.next[static_cast<std::size_t>(state) * program.leaf_count + l];
    }

    // The column of a PID: its own for a leaf, the last for any other.
    uint32_t column_of(uint32_t pid) const
    {
        const uint32_t column = pid - 1;
        return column < program.leaf_count ? column : program.leaf_count;
    }

    // The state after `state` has read a node of PID `pid`.
    uint32_t step_after(uint32_t state, uint32_t pid) const
    {
        return table[(static_cast<std::size_t>(state) << shift) + column_of(pid)];
    }

    // Labels an application whose parts are in, its run taken up at part
    // `first` in `state`; returns the rule case that fires on it (counted),
    // or -1.
    int32_t label(node* n, uint32_t state, uint32_t first)
    {
        const uint32_t* const rows = table.data();
        node** parts = n->parts();
        for (uint32_t i = first; i < n->count; ++i)
            state = rows[(static_cast<std::size_t>(state) << shift) + column_of(parts[i]->pid)];
        return label_at_end(n, state);
    }

    // An application's label (and the rule case that fires on it, counted,
    // or -1) from the state its run ended in.
    int32_t label_at_end(node* n, uint32_t state)
    {
        const state_end& e = ends[state];
        n->pid = e.pid;
        if (e.fires < 0)
            return -1;
        ++counts[e.rule];
        return e.fires;
    }

    // What a run that ends in a state gives, by state: the application's
    // PID, and the rule case that fires there (-1: none, or not all of its
    // rule sets enabled) with its rule. Made with the automaton; the cases
    // are looked at again when the enabled rule sets change.
    struct state_end {
        uint32_t pid = 0;
        int32_t fires = -1;
        uint32_t rule = 0;
    };

    void build_ends()
    {
        ends.assign(static_cast<std::size_t>(program.start_state) + 1, {});
        for (uint32_t state = 0; state <= program.start_state; ++state)
            ends[state].pid = state == 0 || state > program.final_count ? program.application_default_pid
                                                                        : program.final_pids[state - 1];
        ends_enabled = ~enabled; // not yet looked at
    }

    void enable_ends()
    {
        if (ends_enabled == enabled)
            return;
        for (uint32_t state = 1; state <= program.top_level_final_count && state <= program.start_state; ++state) {
            const int32_t c = program.state_case[state];
            const bool fires = c >= 0 && (lowered[static_cast<std::size_t>(c)].rule_sets & ~enabled) == 0;
            ends[state].fires = fires ? c : -1;
            ends[state].rule = fires ? lowered[static_cast<std::size_t>(c)].rule : 0;
        }
        ends_enabled = enabled;
    }

    int32_t label(node* n) { return label(n, program.start_state, 0); }

    // ------------------------------------------------------------ rules
    //
    // The program's instructions are lowered once, when the engine is made,
    // into steps that the hot loop reads:
    //   - a constant is not a step of its own: an operand names it;
    //   - an operand is a register or a constant, and says whether the step
    //     takes the register's term over (`move`: a term the case built,
    //     used this once) or holds one more reference to it;
    //   - an apply whose head is a constant starts its run in the state
    //     after the head;
    //   - a case's result is an operand too, and the registers it owns
    //     (its terms used more than once, or never) are listed for the end.
    // A register that a case owns is null until written and again once its
    // term is moved on, so that an exception lets go of exactly what the
    // frames still own.

    enum class step_kind : uint8_t { bind, apply, builtin, spliced, restore };

    struct step {
        step_kind kind;
        uint8_t which = 0;   // builtin: engine_code::builtin; bind: 1 when the part is
                             // counted from the end
        uint32_t target = 0;
        uint32_t a = 0;      // bind: the source register; apply, builtin, restore: the first operand
        uint32_t b = 0;      // bind: the part; apply, restore: the state after the head + 1, or 0
        uint32_t count = 0;  // apply, builtin, restore: operands
        bool tail = false;   // apply: the case's last step, its result the case's
        // apply: the PIDs of the parts its run read last time (at most
        // three, after a known head) and the state it ended in, so that the
        // same PIDs again skip the automaton's steps, each of which waits
        // for the one before
        uint32_t seen[3] = {0, 0, 0};
        uint32_t seen_state = no_state;
        // apply: where in detach_lists the parts that the later steps read
        // are listed, should a rule fire here (no_state: the frame keeps its
        // matched term)
        uint32_t detach = no_state;
    };
    static constexpr uint32_t no_state = std::numeric_limits<uint32_t>::max();

    static constexpr uint32_t constant_operand = 0x80000000u;
    static constexpr uint32_t move_operand = 0x40000000u;
    static constexpr uint32_t sequence_operand = 0x20000000u; // value: into program.sequences
    static constexpr uint32_t operand_value = 0x1fffffffu;

    struct lowered_case {
        uint32_t rule = 0;
        uint32_t rule_sets = 0;
        uint32_t registers = 1;
        uint32_t first = 0; // steps[first .. first + count), the binds first
        uint32_t count = 0;
        uint32_t binds = 0;
        uint32_t result = 0;      // an operand
        uint32_t owned_first = 0; // owned[owned_first .. owned_end): let go of when the case ends
        uint32_t owned_end = 0;
        uint32_t cleared_first = 0; // cleared[cleared_first .. cleared_end): null at the start
        uint32_t cleared_end = 0;
        bool root_application = false;
    };

    void lower()
    {
        for (const engine_code::rule_case& rc : program.cases) {
            lowered_case lc;
            lc.rule = rc.rule;
            lc.rule_sets = rc.rule_sets;
            lc.registers = rc.registers;
            lc.root_application = rc.root_application;
            lc.first = static_cast<uint32_t>(steps.size());
            lc.owned_first = static_cast<uint32_t>(owned.size());
            // Registers holding a constant, and how often each other one is read.
            std::vector<int64_t> constant_of(rc.registers, -1);
            std::vector<uint32_t> uses(rc.registers, 0);
            std::vector<bool> built(rc.registers, false);
            // A part of the pattern that is a known constant reads as one
            // for the automaton (its PID), though its node is the matched one.
            std::vector<int64_t> pid_constant_of(rc.registers, -1);
            for (uint32_t k = 0; k < rc.count; ++k) {
                const engine_code::instruction& in = program.code[rc.first + k];
                if (in.op == engine_code::opcode::constant)
                    constant_of[in.target] = pid_constant_of[in.target] = in.index;
                if (in.op == engine_code::opcode::part && in.first != 0)
                    pid_constant_of[in.target] = static_cast<int64_t>(in.first) - 1;
                if (in.op == engine_code::opcode::apply || in.op == engine_code::opcode::builtin ||
                    in.op == engine_code::opcode::restore) {
                    built[in.target] = true;
                    for (uint32_t i = 0; i < in.count; ++i)
                        if ((program.operands[in.first + i] & engine_code::sequence_operand) == 0)
                            ++uses[program.operands[in.first + i]];
                }
            }
            ++uses[rc.result];
            const auto operand = [&](uint32_t reg) {
                if ((reg & engine_code::sequence_operand) != 0)
                    return sequence_operand | (reg & ~engine_code::sequence_operand);
                if (constant_of[reg] >= 0)
                    return constant_operand | static_cast<uint32_t>(constant_of[reg]);
                if (built[reg] && uses[reg] == 1)
                    return move_operand | reg;
                return reg;
            };
            // The parts first (they read only the matched term), then the rest.
            for (uint32_t k = 0; k < rc.count; ++k) {
                const engine_code::instruction& in = program.code[rc.first + k];
                if (in.op == engine_code::opcode::part)
                    steps.push_back({step_kind::bind, static_cast<uint8_t>(in.count != 0 ? 1 : 0), in.target,
                                     in.source, in.index, 0});
            }
            lc.binds = static_cast<uint32_t>(steps.size()) - lc.first;
            for (uint32_t k = 0; k < rc.count; ++k) {
                const engine_code::instruction& in = program.code[rc.first + k];
                step st{};
                st.target = in.target;
                switch (in.op) {
                case engine_code::opcode::constant:
                case engine_code::opcode::part:
                    continue;
                case engine_code::opcode::apply:
                case engine_code::opcode::builtin:
                case engine_code::opcode::restore:
                    st.kind = in.op == engine_code::opcode::apply     ? step_kind::apply
                              : in.op == engine_code::opcode::builtin ? step_kind::builtin
                                                                      : step_kind::restore;
                    for (uint32_t i = 0; i < in.count; ++i)
                        if ((program.operands[in.first + i] & engine_code::sequence_operand) != 0 &&
                            st.kind == step_kind::apply)
                            st.kind = step_kind::spliced;
                    st.which = static_cast<uint8_t>(in.index);
                    st.a = static_cast<uint32_t>(operands.size());
                    st.count = in.count;
                    for (uint32_t i = 0; i < in.count; ++i)
                        operands.push_back(operand(program.operands[in.first + i]));
                    if (st.kind != step_kind::builtin && in.count > 0 &&
                        (program.operands[in.first] & engine_code::sequence_operand) == 0 &&
                        pid_constant_of[program.operands[in.first]] >= 0) {
                        constant_node* head = constants_record->constants[static_cast<std::size_t>(
                            pid_constant_of[program.operands[in.first]])];
                        st.b = 1 + step_after(program.start_state, classify(head));
                    }
                    if (uses[in.target] != 1)
                        owned.push_back(in.target); // let go of at the end
                    break;
                }
                steps.push_back(st);
            }
            lc.count = static_cast<uint32_t>(steps.size()) - lc.first;
            lc.result = operand(rc.result);
            // A last application that is the result, moved: when its rule
            // fires, that rule's frame takes this one's place.
            if (lc.count > lc.binds) {
                step& last = steps.back();
                last.tail = last.kind == step_kind::apply && (lc.result & constant_operand) == 0 &&
                            (lc.result & move_operand) != 0 && (lc.result & operand_value) == last.target;
            }
            lc.owned_end = static_cast<uint32_t>(owned.size());
            // The registers null when the frame starts: the owned ones, and
            // those moved on once (`cleared`).
            lc.cleared_first = static_cast<uint32_t>(cleared.size());
            cleared.insert(cleared.end(), owned.begin() + lc.owned_first, owned.begin() + lc.owned_end);
            for (uint32_t k = 0; k < rc.count; ++k) {
                const engine_code::instruction& in = program.code[rc.first + k];
                if ((in.op == engine_code::opcode::apply || in.op == engine_code::opcode::builtin ||
                     in.op == engine_code::opcode::restore) &&
                    uses[in.target] == 1)
                    cleared.push_back(in.target);
            }
            lc.cleared_end = static_cast<uint32_t>(cleared.size());
            // Where no step reads the matched term itself (only its parts),
            // a frame of the case may let it go once the parts are its own
            // (detach).
            bool reads_matched = rc.result == 0;
            for (uint32_t k = 0; k < rc.count; ++k) {
                const engine_code::instruction& in = program.code[rc.first + k];
                if (in.op != engine_code::opcode::apply && in.op != engine_code::opcode::builtin &&
                    in.op != engine_code::opcode::restore)
                    continue;
                for (uint32_t i = 0; i < in.count; ++i) {
                    const uint32_t o = program.operands[in.first + i];
                    reads_matched = reads_matched ||
                                    ((o & engine_code::sequence_operand) != 0
                                         ? program.sequences[o & ~engine_code::sequence_operand].source == 0
                                         : o == 0);
                }
            }
            if (!reads_matched)
                list_detachments(lc);
            lowered.push_back(lc);
        }
    }

    // For each step of case `lc` where a rule may start (an application
    // built), the parts that the steps after it and the result still read
    // (held when the frame detaches there) and the others (let go of):
    // detach_lists holds the count of each list, then its registers.
    void list_detachments(const lowered_case& lc)
    {
        std::vector<uint8_t> read(lc.registers, 0);
        const auto reads = [&](uint32_t o) {
            if ((o & constant_operand) != 0)
                return;
            if ((o & sequence_operand) != 0)
                read[program.sequences[o & operand_value].source] = 1;
            else
                read[o & operand_value] = 1;
        };
        // From the last step back, so that `read` is what comes after.
        reads(lc.result);
        for (uint32_t j = lc.first + lc.count; j-- > lc.first + lc.binds;) {
            step& st = steps[j];
            if (st.kind == step_kind::apply || st.kind == step_kind::spliced) {
                st.detach = static_cast<uint32_t>(detach_lists.size());
                std::vector<uint32_t> kept;
                std::vector<uint32_t> dropped;
                for (uint32_t b = lc.first; b < lc.first + lc.binds; ++b) {
                    const uint32_t t = steps[b].target;
                    std::vector<uint32_t>& list = read[t] != 0 ? kept : dropped;
                    if (std::find(list.begin(), list.end(), t) == list.end())
                        list.push_back(t);
                }
                detach_lists.push_back(static_cast<uint32_t>(kept.size()));
                detach_lists.insert(detach_lists.end(), kept.begin(), kept.end());
                detach_lists.push_back(static_cast<uint32_t>(dropped.size()));
                detach_lists.insert(detach_lists.end(), dropped.begin(), dropped.end());
            }
            for (uint32_t k = 0; k < st.count; ++k)
                reads(operands[st.a + k]);
        }
    }

    // The term of an operand: a constant, or a register's (moved: taken
    // over, the register emptied; else one more reference held).
    node* take_operand(node** r, uint32_t o)
    {
        if ((o & constant_operand) != 0) {
            node* k = constant_nodes[o & operand_value];
            engine_store::hold(k);
            return k;
        }
        node*& slot = r[o & operand_value];
        node* n = slot;
        if ((o & move_operand) != 0)
            slot = nullptr;
        else
            engine_store::hold(n);
        return n;
    }

    // The term of an operand, only read.
    node* read_operand(node** r, uint32_t o) const
    {
        return (o & constant_operand) != 0 ? constant_nodes[o & operand_value] : r[o & operand_value];
    }

    struct frame {
        const lowered_case* lc; // its case
        uint32_t pc;   // the next step, from the case's first
        uint32_t base; // its register 0 in `registers`
        uint32_t back; // the register of the frame below that takes the result
    };

    // Room for `more` registers after the ones in use, and for one more
    // frame: both arrays come from the host's memory context, so that a
    // rule that nests without end meets the memory limit as its terms do.
    template <class T> void grow(T*& array, std::size_t& room, std::size_t wanted, std::size_t first)
    {
        if (wanted <= room)
            return;
        std::size_t bigger = room == 0 ? first : room;
        while (bigger < wanted)
            bigger *= 2;
        array = static_cast<T*>(ut_mem_realloc(h.memory(), array, sizeof(T) * bigger));
        room = bigger;
    }

    void grow_registers(std::size_t more) { grow(registers, register_room, used_registers + more, 256); }

    void grow_frames() { grow(frames, frame_room, frame_count + 1, 64); }

    frame& top_frame() { return frames[frame_count - 1]; }

    // A frame for case `c` on `matched` (taken over only when it returns),
    // its parts taken out of the matched term at once.
    [[gnu::always_inline]] void push_frame(int32_t c, node* matched, uint32_t back)
    {
        if (--rewrites_left == 0) [[unlikely]]
            limit_reached(c);
        const lowered_case& lc = lowered[static_cast<std::size_t>(c)];
        if (used_registers + lc.registers > register_room || frame_count + 1 > frame_room) [[unlikely]] {
            grow_registers(lc.registers);
            grow_frames();
        }
        const auto base = static_cast<uint32_t>(used_registers);
        frames[frame_count++] = {&lc, lc.binds, base, back};
        node** r = registers + base;
        r[0] = matched;
        info_slot = matched->info();
        for (const step* st = steps.data() + lc.first, *end = st + lc.binds; st != end; ++st) {
            node* from = r[st->a];
            node* part = from->part(st->which == 0 ? st->b : from->count - st->b);
            __builtin_prefetch(part);
            r[st->target] = part;
        }
        if (!annotations.empty()) [[unlikely]]
            for (const step* st = steps.data() + lc.first, *end = st + lc.binds; st != end; ++st)
                annotations.erase(r[st->target]);
        for (const uint32_t* k = cleared.data() + lc.cleared_first, *end = cleared.data() + lc.cleared_end;
             k != end; ++k)
            r[*k] = nullptr;
        used_registers += lc.registers;
    }

    // Lets go of what the top frame holds (its matched term and the terms
    // its steps built and still own), then pops it.
    void drop_frame()
    {
        const frame& f = top_frame();
        const lowered_case& lc = *f.lc;
        node** r = registers + f.base;
        for (uint32_t k = lc.cleared_first; k < lc.cleared_end; ++k)
            if (r[cleared[k]] != nullptr)
                nodes.release(r[cleared[k]]);
        if (r[0] == nullptr) [[unlikely]] // detached
            release_parts(lc, r);
        else
            nodes.release(r[0]);
        used_registers = f.base;
        --frame_count;
    }

    // A frame whose steps go on after a rule it started returns holds the
    // parts that its later steps read and lets go of the matched term and
    // the other parts, so that what the rule took apart is not kept alive
    // where no step needs it (a list matched as cons(p, xs) while
    // filter(p, xs) runs, at every level of a sieve). `at`: the firing
    // step's lists in detach_lists.
    void detach(frame& f, uint32_t at)
    {
        node** r = registers + f.base;
        const uint32_t* list = detach_lists.data() + at;
        for (const uint32_t* k = list + 1, *end = k + list[0]; k != end; ++k)
            engine_store::hold(r[*k]);
        list += 1 + list[0];
        for (const uint32_t* k = list + 1, *end = k + list[0]; k != end; ++k)
            r[*k] = nullptr;
        node* matched = r[0];
        r[0] = nullptr; // the mark of a detached frame
        nodes.release(matched);
    }

    // The parts a detached frame holds.
    void release_parts(const lowered_case& lc, node** r)
    {
        for (const step* st = steps.data() + lc.first, *end = st + lc.binds; st != end; ++st)
            if (r[st->target] != nullptr) {
                nodes.release(r[st->target]);
                r[st->target] = nullptr; // a register two binds share is let go of once
            }
    }

    // Throws rewrite_limit_reached instead of starting case `c`, naming the
    // rule that fired most in this evaluate().
    [[noreturn, gnu::noinline]] void limit_reached(int32_t c)
    {
        rewrites_left = 1; // stays at its end until the next evaluate()
        --counts[lowered[static_cast<std::size_t>(c)].rule]; // case c does not start
        std::size_t most = 0;
        for (std::size_t r = 1; r < program.rule_count; ++r)
            if (counts[r] - counts_before[r] > counts[most] - counts_before[most])
                most = r;
        std::string message = "rewrite limit of " + std::to_string(limit) + " reached";
        if (program.rule_count != 0)
            message += "; `" + one_line(t.rule_name(static_cast<uint32_t>(most))) + "` fired most (" +
                       std::to_string(counts[most] - counts_before[most]) +
                       (counts[most] - counts_before[most] == 1 ? " time)" : " times)");
        throw rewrite_limit_reached(message);
    }

    // The result of the top frame, whose steps have all run, with one
    // reference of its own; the frame is dropped.
    node* finish_frame()
    {
        const frame& f = top_frame();
        const lowered_case& lc = *f.lc;
        node** r = registers + f.base;
        node* matched = r[0];
        node* result = take_operand(r, lc.result);
        if ((lc.root_application && info_slot != 0) || !annotations.empty()) [[unlikely]]
            result = pass_on(matched, result, lc.root_application ? info_slot : 0);
        // The case's own terms, once the result is out.
        for (uint32_t k = lc.owned_first; k < lc.owned_end; ++k)
            nodes.release(r[owned[k]]);
        if (matched == nullptr) [[unlikely]] // detached
            release_parts(lc, r);
        else
            nodes.release(matched);
        used_registers = f.base;
        --frame_count;
        return result;
    }

    // What a rule's result takes over: `info` (the info slot) when its own
    // info field is 0, and the matched term's annotation field, where it
    // came in with one. `result` (one reference, taken over) may be shared,
    // so a new node carries the info field.
    node* pass_on(node* matched, node* result, uint32_t info)
    {
        on_exit undo([&] { nodes.release(result); });
        if (info != 0 && result->info() == 0) {
            node* copy = with_info(result, info);
            nodes.release(result);
            result = copy;
        }
        if (!annotations.empty()) {
            const auto found = annotations.find(matched);
            if (found != annotations.end())
                annotations[result] = found->second;
        }
        undo.dismiss();
        return result;
    }

    // A node like `n` with info field `info` (n is shared: it stays).
    node* with_info(node* n, uint32_t info)
    {
        node* copy;
        switch (n->kind()) {
        case KIR_CONSTANT:
            return nodes.new_constant(info, n->pid, n->constant());
        case KIR_VARIABLE:
            return nodes.new_variable(info, n->pid, n->variable());
        case KIR_ABSTRACTION: {
            std::vector<variable_node*> variables(n->count);
            for (uint32_t i = 0; i < n->count; ++i)
                variables[i] = n->bound_variable(i);
            copy = nodes.new_abstraction(info, n->pid, n->body(), n->count, variables.data());
            if (n->body() != nullptr)
                engine_store::hold(n->body());
            return copy;
        }
        default:
            copy = nodes.new_application(info, n->count);
            copy->pid = n->pid;
            for (uint32_t i = 0; i < n->count; ++i) {
                copy->parts()[i] = n->part(i);
                engine_store::hold(n->part(i));
            }
            return copy;
        }
    }

    int64_t integer_argument(node* n, uint32_t i, uint32_t builtin)
    {
        if (n->kind() != KIR_CONSTANT || n->constant()->value_kind != KIR_VALUE_INTEGER)
            throw ut_exception(std::string("@") + builtin_names[builtin] + ": argument " +
                               std::to_string(i + 1) + " is not an integer constant");
        return n->constant()->value.integer;
    }

    static void expect_operands(const step& st, uint32_t count)
    {
        if (st.count != count)
            throw ut_exception(std::string("@") + builtin_names[st.which] + ": takes " + std::to_string(count) +
                               " arguments, given " + std::to_string(st.count));
    }

    // A built-in builder over operands, which it only reads (a moved one is
    // let go of by the frame): the arithmetic ones give a new integer
    // constant of the first argument's type, in 64-bit two's complement;
    // the tests of conditions one of their operands.
    node* run_builtin(const step& st, node** r)
    {
        const uint32_t* o = operands.data() + st.a;
        if (st.which >= engine_code::builtin_equal) {
            node* chosen = read_operand(r, o[choose(st, r)]);
            engine_store::hold(chosen);
            return chosen;
        }
        node* first = read_operand(r, o[0]);
        const auto a = static_cast<uint64_t>(integer_argument(first, 0, st.which));
        const auto b = [&] { return static_cast<uint64_t>(integer_argument(read_operand(r, o[1]), 1, st.which)); };
        // The second argument of @quo and @rem, which must not be 0.
        const auto divisor = [&] {
            const auto d = static_cast<int64_t>(b());
            if (d == 0)
                throw ut_exception(std::string("@") + builtin_names[st.which] + ": division by zero");
            return d;
        };
        uint64_t value = 0;
        switch (st.which) {
        case engine_code::builtin_add:
            value = a + b();
            break;
        case engine_code::builtin_sub:
            value = a - b();
            break;
        case engine_code::builtin_mul:
            value = a * b();
            break;
        case engine_code::builtin_neg:
            value = uint64_t{0} - a;
            break;
        case engine_code::builtin_quo: {
            // Truncating; INT64_MIN / -1 wraps to INT64_MIN.
            const int64_t d = divisor();
            value = d == -1 ? uint64_t{0} - a : static_cast<uint64_t>(static_cast<int64_t>(a) / d);
            break;
        }
        case engine_code::builtin_rem: {
            const int64_t d = divisor();
            value = d == -1 ? 0 : static_cast<uint64_t>(static_cast<int64_t>(a) % d);
            break;
        }
        default: {
            const auto v = static_cast<int64_t>(a);
            value = static_cast<uint64_t>(int64_t{v < 0 ? -1 : v == 0 ? 0 : 1});
            break;
        }
        }
        const auto v = static_cast<int64_t>(value);
        type_node* type = first->constant()->type;
        // The integers made in this call, kept by type and value: the same
        // one again is the same node (while no annotation field is in play:
        // a node that a rule's result is gives it the matched term's).
        builtin_entry* e = nullptr;
        if (annotations.empty()) [[likely]] {
            const uint64_t key = (static_cast<uint64_t>(v) ^ (reinterpret_cast<uintptr_t>(type) >> 4)) *
                                 0x9e3779b97f4a7c15u;
            e = &builtin_values[key >> (64 - builtin_value_bits)];
            if (e->n != nullptr && e->type == type && e->value == v) {
                engine_store::hold(e->n);
                return e->n;
            }
        }
        constant_node* c = kst_new_constant(ir, type, &v);
        on_exit drop([&] { kst_delete_constant(ir, c); }); // the node takes a hold of its own
        node* made = nodes.new_constant(0, classify(c), c);
        if (e != nullptr) {
            if (e->n != nullptr)
                nodes.release(e->n);
            else
                builtin_filled[builtin_filled_count++] = static_cast<uint16_t>(e - builtin_values);
            engine_store::hold(made);
            *e = {type, v, made};
        }
        return made;
    }

    // Lets go of the integers kept by run_builtin.
    void forget_builtin_values()
    {
        for (std::size_t k = 0; k < builtin_filled_count; ++k) {
            builtin_entry& e = builtin_values[builtin_filled[k]];
            node* n = e.n;
            e.n = nullptr;
            nodes.release(n);
        }
        builtin_filled_count = 0;
    }

    // Which operand a test of a condition gives: (A, B, Y, N) Y (2) or N
    // (3), (M, Y, N) Y (1) or N (2).
    uint32_t choose(const step& st, node** r)
    {
        const uint32_t* o = operands.data() + st.a;
        if (st.which == engine_code::builtin_enabled) {
            expect_operands(st, 3);
            const auto mask = static_cast<uint64_t>(integer_argument(read_operand(r, o[0]), 0, st.which));
            return (mask & ~uint64_t{enabled}) == 0 ? 1 : 2;
        }
        expect_operands(st, 4);
        node* x = read_operand(r, o[0]);
        node* y = read_operand(r, o[1]);
        if (st.which == engine_code::builtin_equal || st.which == engine_code::builtin_differ)
            return equal_terms(x, y) == (st.which == engine_code::builtin_equal) ? 2 : 3;
        const int64_t a = integer_argument(x, 0, st.which);
        const int64_t b = integer_argument(y, 1, st.which);
        bool holds = false;
        switch (st.which) {
        case engine_code::builtin_lt:
            holds = a < b;
            break;
        case engine_code::builtin_le:
            holds = a <= b;
            break;
        case engine_code::builtin_gt:
            holds = a > b;
            break;
        case engine_code::builtin_ge:
            holds = a >= b;
            break;
        case engine_code::builtin_eq:
            holds = a == b;
            break;
        default:
            holds = a != b;
            break;
        }
        return holds ? 2 : 3;
    }

    // Where a variable is bound among the abstractions entered: how many lie
    // between the occurrence and its binder, and its index there (the
    // innermost binder wins, and within one the last listing); depth -1 when
    // free. As the term IR compares terms.
    static std::pair<int64_t, uint32_t> binding_of(const std::vector<const node*>& binders, const variable_node* v)
    {
        for (std::size_t d = binders.size(); d-- > 0;)
            for (uint32_t i = binders[d]->count; i-- > 0;)
                if (binders[d]->bound_variable(i) == v)
                    return {static_cast<int64_t>(binders.size() - 1 - d), i};
        return {-1, 0};
    }

    // Whether two terms are equal as the term IR compares them
    // (kst_isomorphic_terms_ignore_annot): the same kind, constants the same
    // object, free variables the same variable and bound ones bound at the
    // same place, abstractions of as many binders of the same types, and
    // applications of as many parts, pairwise equal. PIDs, info fields and
    // annotations play no part. A loop over a work list, not recursive; a
    // node met on both sides where no binder is open is equal to itself
    // without a look inside.
    bool equal_terms(const node* a, const node* b)
    {
        // Where no binder is open (nothing below an abstraction), a chain of
        // applications is followed down its last part in a loop, the other
        // parts compared at once when they are the same node or constants;
        // whatever else is met goes to the work list below.
        for (;;) {
            if (a == b)
                return true;
            if (a == nullptr || b == nullptr || a->kind() != KIR_APPLICATION ||
                b->kind() != KIR_APPLICATION || a->count != b->count || a->count == 0)
                break;
            const uint32_t last = a->count - 1;
            bool simple = true;
            for (uint32_t i = 0; i < last; ++i) {
                const node* x = a->part(i);
                const node* y = b->part(i);
                if (x == y)
                    continue;
                if (x != nullptr && y != nullptr && x->kind() == KIR_CONSTANT && y->kind() == KIR_CONSTANT) {
                    if (x->constant() != y->constant())
                        return false;
                    continue;
                }
                simple = false;
                break;
            }
            if (!simple)
                break;
            a = a->part(last);
            b = b->part(last);
        }
        std::vector<equal_item>& work = equal_work;
        std::vector<const node*>& binders_a = equal_binders[0];
        std::vector<const node*>& binders_b = equal_binders[1];
        work.clear();
        binders_a.clear();
        binders_b.clear();
        work.push_back({a, b, false});
        while (!work.empty()) {
            const equal_item next = work.back();
            work.pop_back();
            if (next.leave) {
                binders_a.pop_back();
                binders_b.pop_back();
                continue;
            }
            const node* x = next.a;
            const node* y = next.b;
            if (x == y && binders_a.empty())
                continue;
            if (x == nullptr || y == nullptr || x->kind() != y->kind())
                return false;
            switch (x->kind()) {
            case KIR_CONSTANT:
                if (x->constant() != y->constant())
                    return false;
                break;
            case KIR_VARIABLE: {
                const auto p = binding_of(binders_a, x->variable());
                const auto q = binding_of(binders_b, y->variable());
                if (p.first != q.first || (p.first < 0 ? x->variable() != y->variable() : p.second != q.second))
                    return false;
                break;
            }
            case KIR_ABSTRACTION:
                if (x->count != y->count)
                    return false;
                for (uint32_t i = 0; i < x->count; ++i)
                    if (x->bound_variable(i)->type != y->bound_variable(i)->type)
                        return false;
                binders_a.push_back(x);
                binders_b.push_back(y);
                work.push_back({nullptr, nullptr, true});
                work.push_back({x->body(), y->body(), false});
                break;
            default:
                if (x->count != y->count)
                    return false;
                for (uint32_t i = x->count; i-- > 0;)
                    work.push_back({x->part(i), y->part(i), false});
                break;
            }
        }
        return true;
    }

    // restore?(H, A1..An): the application of the operands (runs spliced),
    // labelled by the automaton and not rewritten, nor counted (H() for
    // n = 0).
    node* restore(const step& st, node** r)
    {
        if (st.count == 0)
            throw ut_exception("@restore: takes a head");
        node* a = spliced_application(st, r);
        uint32_t state = st.b != 0 ? st.b - 1 : program.start_state;
        for (uint32_t i = st.b != 0 ? 1 : 0; i < a->count; ++i)
            state = step_after(state, a->part(i)->pid);
        a->pid = ends[state].pid;
        return a;
    }

    // The number of arguments in a sequence variable's run.
    static std::size_t run_length(const engine_code::sequence& run, node** r)
    {
        return r[run.source]->count - run.first - run.last_from_end;
    }

    // An application of items and sequence variables' runs (the runs'
    // terms held once more each: they stay in the matched term too).
    node* spliced_application(const step& st, node** r)
    {
        const uint32_t* o = operands.data() + st.a;
        std::size_t count = 0;
        for (uint32_t k = 0; k < st.count; ++k) {
            if ((o[k] & sequence_operand) == 0) {
                ++count;
                continue;
            }
            count += run_length(program.sequences[o[k] & operand_value], r);
        }
        if (count > UINT32_MAX)
            throw ut_exception("an application of more than 4294967295 parts");
        node* a = nodes.new_application(0, static_cast<uint32_t>(count));
        node** slots = a->parts();
        std::size_t at = 0;
        for (uint32_t k = 0; k < st.count; ++k) {
            if ((o[k] & sequence_operand) == 0) {
                slots[at++] = take_operand(r, o[k]);
                continue;
            }
            const engine_code::sequence& run = program.sequences[o[k] & operand_value];
            const node* from = r[run.source];
            for (uint32_t i = run.first, end = from->count - run.last_from_end; i < end; ++i) {
                node* part = from->part(i);
                engine_store::hold(part);
                slots[at++] = part;
            }
        }
        return a;
    }

    // The normal form of application `n` (one reference, taken over), just
    // built and labelled, on which case `c` fires (-1: none): with one
    // reference, the caller's.
    //
    // This is the engine's hot loop. The top frame's steps run with the
    // step pointer and the registers in locals; the frame's pc is written
    // back only when an application it builds fires a rule (whose frame then
    // goes on top, its result coming back into the application's register).
    node* settle(node* n, int32_t c)
    {
        if (c < 0)
            return n;
        const std::size_t floor = frame_count;
        {
            on_exit undo([&] { nodes.release(n); });
            push_frame(c, n, no_register);
            undo.dismiss();
        }
        on_exit unwind([&] {
            while (frame_count > floor)
                drop_frame();
        });
        step* const code = steps.data();
        for (;;) {
            frame& f = top_frame();
            const lowered_case& lc = *f.lc;
            node** const r = registers + f.base;
            step* pc = code + lc.first + f.pc;
            step* const end = code + lc.first + lc.count;
            for (; pc != end; ++pc) {
                step& st = *pc;
                if (st.kind == step_kind::apply || st.kind == step_kind::spliced) [[likely]] {
                    const uint32_t* o = operands.data() + st.a;
                    node* a;
                    if (st.kind == step_kind::apply) [[likely]] {
                        a = nodes.new_application(0, st.count);
                        node** parts = a->parts();
                        switch (st.count) {
                        case 3:
                            parts[2] = take_operand(r, o[2]);
                            [[fallthrough]];
                        case 2:
                            parts[1] = take_operand(r, o[1]);
                            [[fallthrough]];
                        case 1:
                            parts[0] = take_operand(r, o[0]);
                            break;
                        default:
                            for (uint32_t k = 0; k < st.count; ++k)
                                parts[k] = take_operand(r, o[k]);
                            break;
                        }
                    } else {
                        a = spliced_application(st, r);
                    }
                    node** slots = a->parts();
                    int32_t fires;
                    if (st.kind == step_kind::spliced) {
                        fires = st.b != 0 ? label(a, st.b - 1, 1) : label(a);
                    } else if (st.b != 0 && st.count <= 4) [[likely]] {
                        // After a known head, with a memo of the last run.
                        step& memo = st;
                        uint32_t pids[3] = {0, 0, 0};
                        for (uint32_t k = 1; k < st.count; ++k)
                            pids[k - 1] = slots[k]->pid;
                        if (memo.seen_state != no_state && pids[0] == memo.seen[0] &&
                            pids[1] == memo.seen[1] && pids[2] == memo.seen[2]) {
                            fires = label_at_end(a, memo.seen_state);
                        } else {
                            uint32_t state = st.b - 1;
                            for (uint32_t k = 1; k < st.count; ++k)
                                state = step_after(state, pids[k - 1]);
                            memo.seen[0] = pids[0];
                            memo.seen[1] = pids[1];
                            memo.seen[2] = pids[2];
                            memo.seen_state = state;
                            fires = label_at_end(a, state);
                        }
                    } else {
                        fires = st.b != 0 ? label(a, st.b - 1, 1) : label(a);
                    }
                    if (fires < 0) {
                        r[st.target] = a;
                        continue;
                    }
                    // The rule's frame goes on top; its result comes back
                    // into the target (null until then). A tail call takes
                    // the place of this frame instead, whose result it is
                    // (what this frame would give its result, the info slot
                    // and an annotation, is nothing once another rule has
                    // started, unless annotations are in play).
                    f.pc = static_cast<uint32_t>(pc + 1 - (code + lc.first));
                    uint32_t back = f.base + st.target;
                    if (st.tail && annotations.empty()) [[likely]] {
                        back = f.back;
                        drop_frame(); // `f` and `r` are stale from here
                    } else if (st.detach != no_state && r[0] != nullptr && annotations.empty()) {
                        detach(f, st.detach);
                    }
                    on_exit undo([&] { nodes.release(a); });
                    push_frame(fires, a, back); // `f` and `r` are stale from here
                    undo.dismiss();
                    goto next_frame;
                }
                if (st.kind == step_kind::restore) {
                    r[st.target] = restore(st, r);
                    continue;
                }
                r[st.target] = run_builtin(st, r);
                // A builtin only reads its operands: the moved ones go now.
                for (uint32_t k = 0; k < st.count; ++k) {
                    const uint32_t o = operands[st.a + k];
                    if ((o & (constant_operand | move_operand)) == move_operand) {
                        node* moved_term = r[o & operand_value];
                        r[o & operand_value] = nullptr;
                        nodes.release(moved_term);
                    }
                }
            }
            {
                const uint32_t back = top_frame().back;
                node* result = finish_frame();
                if (frame_count == floor) {
                    unwind.dismiss();
                    return result;
                }
                registers[back] = result;
            }
        next_frame:;
        }
    }

    // ------------------------------------------------------------ in and out

    // The normal form of a term of the term IR, as a node with one
    // reference. The IR's term is only read.
    node* take_in(term_node* root)
    {
        std::vector<in_level>& levels = in_levels;
        std::vector<node*>& values = in_values;
        levels.clear();
        values.clear();
        origins.clear();
        on_exit undo([&] {
            for (node* v : values)
                nodes.release(v);
            values.clear();
        });
        term_node* term = root;
        term_node** term_slot = nullptr;
        for (;;) {
            // Down: a leaf becomes a node at once, anything else a level.
            node* made = nullptr;
            const uint32_t kind = kir_kind(term);
            room_for_one(values);
            if (kind == KIR_CONSTANT) {
                made = term->annotation == 0 && kir_info(term) == 0
                           ? constant_node_of(kir_constant_of(term))
                           : nodes.new_constant(kir_info(term), classify(kir_constant_of(term)),
                                                kir_constant_of(term));
            } else if (kind == KIR_VARIABLE) {
                made = nodes.new_variable(kir_info(term), program.variable_pid, kir_variable_of(term));
            } else {
                levels.push_back({term, 0, term_slot, true, 1});
            }
            if (made != nullptr) {
                values.push_back(made);
                note_annotation(term, root, made);
                if (!levels.empty())
                    ++levels.back().size;
            }
            // Up: the next part of the innermost level, or the level itself.
            for (;;) {
                if (levels.empty()) {
                    node* result = values.back();
                    values.pop_back();
                    undo.dismiss();
                    return result;
                }
                in_level& top = levels.back();
                term_node* t = top.term;
                bool came_in = top.origin; // as it came, nothing below it rewritten
                if (kir_kind(t) == KIR_APPLICATION) {
                    const uint32_t count = kir_argument_count(t);
                    if (top.next < count) {
                        term_slot = &kir_argument_slots(t)[top.next++];
                        term = *term_slot;
                        break;
                    }
                    node* a = nodes.new_application(kir_info(t), count);
                    std::memcpy(a->parts(), values.data() + values.size() - count, sizeof(node*) * count);
                    // The values shrink by the parts (one at least), so
                    // that the application and then its normal form take
                    // their place without growing the array.
                    values.resize(values.size() - count);
                    values.push_back(a);
                    note_annotation(t, root, a);
                    values.pop_back();
                    // (Whether a rule fired is what counts: a rule's result
                    // may take the address of the node it rewrote.)
                    const int32_t fires = label(a);
                    values.push_back(settle(a, fires));
                    came_in = came_in && fires < 0;
                } else {
                    if (top.next == 0) {
                        top.next = 1;
                        term_slot = kir_body_slot(t);
                        term = *term_slot;
                        break;
                    }
                    auto* abstraction = reinterpret_cast<kir_abstraction*>(t);
                    node* body = values.back();
                    node* a = nodes.new_abstraction(kir_info(t), abstraction_pid(body->pid), body,
                                                    abstraction->variable_count, abstraction->variables);
                    values.back() = a;
                    note_annotation(t, root, a);
                }
                if (came_in && top.slot != nullptr && top.size >= least_moved) {
                    room_for_one(origins);
                    engine_store::hold(values.back());
                    origins.push_back({values.back(), top.slot});
                }
                const uint64_t size = top.size;
                levels.pop_back();
                if (!levels.empty()) {
                    levels.back().size += size;
                    if (!came_in)
                        levels.back().origin = false;
                }
            }
        }
    }

    // Lets go of the call's references to the nodes that came in.
    void forget_origins()
    {
        for (const origin& o : origins)
            nodes.release(o.n);
        origins.clear();
        origin_table.clear();
    }

    // The origins by node, for the hand-back to find.
    void index_origins()
    {
        std::size_t room = 16;
        while (room < 2 * origins.size())
            room *= 2;
        origin_table.assign(room, {nullptr, nullptr});
        for (const origin& o : origins) {
            std::size_t at = (reinterpret_cast<uintptr_t>(o.n) >> 4) & (room - 1);
            while (origin_table[at].n != nullptr)
                at = (at + 1) & (room - 1);
            origin_table[at] = o;
        }
    }

    // The slot of the term that `n` came in as, once (null afterwards, and
    // for a node that did not come in).
    term_node** take_origin(const node* n)
    {
        if (origin_table.empty())
            return nullptr;
        const std::size_t mask = origin_table.size() - 1;
        for (std::size_t at = (reinterpret_cast<uintptr_t>(n) >> 4) & mask;; at = (at + 1) & mask) {
            origin& o = origin_table[at];
            if (o.n == nullptr)
                return nullptr;
            if (o.n == n) {
                term_node** slot = o.slot;
                o.slot = nullptr;
                return slot;
            }
        }
    }

    // Writes the PIDs of `n` into `term`, which n came in as (n has its
    // shape: no rule fired on it or below it). With `consume`, the nodes
    // below n are no more to be moved on their own; false when a part of
    // term was moved out before (an empty slot), with the PIDs of the rest
    // written anyway.
    bool write_pids(term_node* term, node* n, bool consume)
    {
        kir_annotation_table* pids = t.pid_table();
        std::vector<in_place_level>& stack = in_place_levels;
        stack.clear();
        stack.push_back({term, n});
        bool whole = true;
        while (!stack.empty()) {
            const in_place_level l = stack.back();
            stack.pop_back();
            if (l.term == nullptr) {
                whole = false;
                continue;
            }
            if (consume && l.n != n && l.n->kind() >= KIR_ABSTRACTION)
                take_origin(l.n);
            kir_vt_set_u32(ir, pids, l.term, l.n->pid);
            if (kir_kind(l.term) == KIR_APPLICATION) {
                for (uint32_t i = 0; i < l.n->count; ++i)
                    stack.push_back({kir_argument_slots(l.term)[i], l.n->part(i)});
            } else if (kir_kind(l.term) == KIR_ABSTRACTION) {
                stack.push_back({*kir_body_slot(l.term), l.n->body()});
            }
        }
        return whole;
    }

    void note_annotation(term_node* term, term_node* root, node* n)
    {
        if (term->annotation == 0 || term == root) [[likely]]
            return;
        annotations[n] = term->annotation;
        nodes.on_free = &forget_annotation; // until evaluate() ends
    }

    // The term IR's term of a node, labelled; the node is only read.
    term_node* hand_out(node* root)
    {
        kir_annotation_table* pids = t.pid_table();
        std::vector<out_level>& levels = out_levels;
        std::vector<term_node*>& values = out_values;
        std::vector<uint8_t>& is_moved = out_moved; // by value: a term moved over
        levels.clear();
        values.clear();
        is_moved.clear();
        moved_terms.clear();
        moved_links.clear();
        on_exit undo([&] {
            unshare_moved();
            for (term_node* v : values)
                kst_delete_term_recursively(ir, v);
            values.clear();
        });
        const auto push = [&](term_node* term, bool moved) {
            room_for_one(is_moved);
            values.push_back(term); // room made by the caller
            is_moved.push_back(moved ? 1 : 0);
        };
        const auto made = [&](node* n, term_node* term) {
            push(term, false);
            if (!annotations.empty()) {
                const auto found = annotations.find(n);
                if (found != annotations.end())
                    term->annotation = found->second;
            }
            kir_vt_set_u32(ir, pids, term, n->pid);
        };
        // The moved values among the last `count`, now parts of `parent`.
        const auto link = [&](term_node* parent, std::size_t base, uint32_t count, uint32_t index) {
            for (uint32_t i = 0; i < count; ++i)
                if (is_moved[base + i] != 0)
                    moved_links.push_back({parent, index == UINT32_MAX ? i : index});
        };
        node* n = root;
        for (;;) {
            const uint32_t kind = n->kind();
            if (kind == KIR_CONSTANT) {
                room_for_one(values);
                made(n, kst_new_constant_term(ir, n->info(), n->constant()));
            } else if (kind == KIR_VARIABLE) {
                room_for_one(values);
                made(n, kst_new_variable_term(ir, n->info(), n->variable()));
            } else if (term_node** slot = take_origin(n); slot != nullptr && move_over(slot, n)) {
                // A term that came in as it is, moved out of the old term
                // with its PIDs written; its annotation field that of a part
                // no rule bound, else 0.
                term_node* term = moved_terms.back().second;
                push(term, true);
                term->annotation = 0;
                if (!annotations.empty()) {
                    const auto found = annotations.find(n);
                    if (found != annotations.end())
                        term->annotation = found->second;
                }
            } else {
                levels.push_back({n, 0});
            }
            for (;;) {
                if (levels.empty()) {
                    term_node* result = values.back();
                    values.pop_back();
                    is_moved.pop_back();
                    moved_links.clear();
                    undo.dismiss();
                    return result;
                }
                out_level& top = levels.back();
                node* m = top.n;
                if (m->kind() == KIR_APPLICATION) {
                    if (top.next < m->count) {
                        n = m->part(top.next++);
                        break;
                    }
                    const std::size_t base = values.size() - m->count;
                    term_node* a = kst_new_application_n(ir, m->info(), m->count, values.data() + base);
                    link(a, base, m->count, UINT32_MAX);
                    values.resize(base);
                    is_moved.resize(base);
                    made(m, a);
                } else {
                    if (top.next == 0) {
                        top.next = 1;
                        n = m->body();
                        break;
                    }
                    std::vector<variable_node*> variables(m->count);
                    for (uint32_t i = 0; i < m->count; ++i)
                        variables[i] = m->bound_variable(i);
                    term_node* body = values.back();
                    term_node* a = kst_new_abstraction(ir, m->info(), m->count, variables.data(), body);
                    link(a, values.size() - 1, 1, 0);
                    values.pop_back();
                    is_moved.pop_back();
                    made(m, a);
                }
                levels.pop_back();
            }
        }
    }

    // Takes the term in `slot` (which node `n` came in as) out of the old
    // term, writing the PIDs of n's nodes into it, unless a part of it was
    // taken out before (for another place of the result): then it stays,
    // and n is made anew. The nodes below n that came in are not moved
    // again (a node shared by several places is moved to one).
    bool move_over(term_node** slot, node* n)
    {
        room_for_one(out_values);
        room_for_one(moved_terms);
        if (moved_links.capacity() < moved_terms.size() + 1)
            moved_links.reserve(2 * (moved_terms.size() + 1));
        term_node* term = *slot;
        if (!write_pids(term, n, true))
            return false;
        *slot = nullptr;
        moved_terms.push_back({slot, term});
        return true;
    }

    // When the hand-back fails: the moved terms go back to their places in
    // the old term, and neither a new term nor the values keep one. Allocates
    // nothing.
    void unshare_moved()
    {
        for (const auto& [parent, index] : moved_links) {
            if (kir_kind(parent) == KIR_APPLICATION)
                kir_argument_slots(parent)[index] = nullptr;
            else
                *kir_body_slot(parent) = nullptr;
        }
        moved_links.clear();
        for (std::size_t i = 0; i < out_values.size() && i < out_moved.size(); ++i)
            if (out_moved[i] != 0)
                out_values[i] = nullptr;
        for (const auto& [slot, term] : moved_terms)
            *slot = term;
        moved_terms.clear();
    }

    void evaluate(term_node** slot)
    {
        if (!program.unsupported.empty() || t.debug_mode() != 0 || *slot == nullptr) {
            t.evaluate(slot);
            return;
        }
        enabled = t.enabled_rule_sets();
        enable_ends();
        rewrites_left = limit == 0 ? UINT64_MAX : limit + 1; // 2^64 rewrites: no limit in practice
        if (limit != 0)
            counts_before = counts;
        ++generation; // the classifier's memo of the last call is stale
        on_exit clear([this] {
            forget_builtin_values();
            annotations.clear();
            nodes.on_free = nullptr;
        });
        term_node* old = *slot;
        const uint64_t budget = rewrites_left;
        on_exit forget([this] { forget_origins(); });
        node* normal = take_in(old);
        on_exit drop([&] { nodes.release(normal); });
        if (rewrites_left == budget) {
            // No rule fired: the normal form is the term itself, labelled.
            write_pids(old, normal, false);
            return;
        }
        if (!origins.empty())
            index_origins();
        term_node* result = hand_out(normal);
        result->annotation = old->annotation;
        moved_terms.clear(); // out of the old term already, which goes
        *slot = result;
        kst_delete_term_recursively(ir, old);
    }

    transformer& t;
    host& h;
    _ir_context* ir;
    engine_code::program program;
    engine_store::store nodes;
    const _xf_evaluator* evaluator = nullptr;
    const _xf_transformer_* constants_record = nullptr;
    std::vector<node*> constant_nodes;
    std::size_t immortal_count = 0;
    std::vector<uint64_t> counts;
    uint32_t enabled = 0;
    uint64_t limit = 0;         // rewrites one evaluate() may do, 0 for any number
    uint64_t rewrites_left = 0; // counts down to 0, where the limit is passed
    std::vector<uint64_t> counts_before;
    // The work lists of the loops in and out, kept from call to call so that
    // a small term costs no allocation for them.
    struct in_place_level {
        term_node* term;
        node* n;
    };
    std::vector<in_place_level> in_place_levels;
    struct in_level {
        term_node* term;
        uint32_t next;
        term_node** slot; // where the term sits in its parent (null for the root)
        bool origin;      // every part so far came in unrewritten
        uint64_t size;    // the nodes of the term's parts so far, and its own
    };
    // A term that came in smaller than this is made anew rather than moved:
    // remembering it would cost more than making it.
    static constexpr uint64_t least_moved = 32;
    // Applications and abstractions that came in and that no rule rewrote,
    // nor anything below them, with the slot of the term they mirror: the
    // hand-back moves those terms over instead of making them again. Each
    // holds one more reference for the call, so that no other node takes
    // its address meanwhile.
    struct origin {
        node* n;
        term_node** slot;
    };
    std::vector<origin> origins;
    std::vector<origin> origin_table; // by node, open addressing (hand_out)
    std::vector<std::pair<term_node**, term_node*>> moved_terms; // slots whose terms the result took
    std::vector<std::pair<term_node*, uint32_t>> moved_links;    // new terms' slots holding them
    std::vector<uint8_t> out_moved;
    std::vector<in_level> in_levels;
    std::vector<node*> in_values;
    struct out_level {
        node* n;
        uint32_t next;
    };
    std::vector<out_level> out_levels;
    std::vector<term_node*> out_values;
    // The info field of the term matched by the rule started last, as the
    // records' one info slot holds it: a rule whose template is an
    // application gives it to its result when the result's own is 0.
    uint32_t info_slot = 0;
    struct classified_entry {
        constant_node* constant = nullptr;
        type_node* type = nullptr;
        uint64_t word = 0;
        uint32_t pid = 0;
        uint64_t generation = 0;
    };
    classified_entry classified[256];
    struct builtin_entry {
        type_node* type = nullptr;
        int64_t value = 0;
        node* n = nullptr; // one reference, the table's
    };
    static constexpr unsigned builtin_value_bits = 12;
    builtin_entry builtin_values[std::size_t{1} << builtin_value_bits];
    uint16_t builtin_filled[std::size_t{1} << builtin_value_bits]; // the entries in use
    std::size_t builtin_filled_count = 0;
    struct known_constant {
        constant_node* constant = nullptr;
        node* n = nullptr;
    };
    std::vector<known_constant> known_constants; // know_constants
    uint64_t generation = 0;          // evaluate() calls: the classifier's memo lasts one
    frame* frames = nullptr;
    std::size_t frame_count = 0;
    std::size_t frame_room = 0;
    std::vector<uint32_t> table; // the automaton (build_table)
    std::vector<state_end> ends; // by state (build_ends, enable_ends)
    uint32_t ends_enabled = 0;   // the rule sets `ends` was made for
    uint32_t shift = 0;
    node** registers = nullptr;
    std::size_t used_registers = 0;
    std::size_t register_room = 0;
    std::vector<lowered_case> lowered;
    std::vector<step> steps;
    std::vector<uint32_t> operands;
    std::vector<uint32_t> owned;     // by case: registers let go of at the end
    std::vector<uint32_t> cleared;   // by case: registers null at the start (owned, then moved on once)
    std::vector<uint32_t> detach_lists; // by step: the parts a frame holds when it detaches there
    std::unordered_map<const node*, uint64_t> annotations;
    // The work lists of equal_terms, kept from call to call.
    struct equal_item {
        const node* a;
        const node* b;
        bool leave; // leaving an abstraction pair: its binders go
    };
    std::vector<equal_item> equal_work;
    std::vector<const node*> equal_binders[2];
};

engine::engine(transformer& rules) : impl_(std::make_unique<impl>(rules)) {}

engine::~engine() = default;

bool engine::runs_rules() const { return impl_->program.unsupported.empty(); }

const std::string& engine::unsupported() const { return impl_->program.unsupported; }

void engine::evaluate(term_node** slot)
{
    const one_thread::entry entered(impl_->evaluating, "engine");
    impl_->evaluate(slot);
}

uint64_t engine::rule_applications(uint32_t rule) const
{
    return rule < impl_->program.rule_count ? impl_->counts[rule] : 0;
}

uint64_t engine::rule_applications() const
{
    uint64_t total = 0;
    for (uint32_t r = 0; r < impl_->program.rule_count; ++r)
        total += impl_->counts[r];
    return total;
}

void engine::set_rewrite_limit(uint64_t limit) { impl_->limit = limit; }

uint64_t engine::rewrite_limit() const { return impl_->limit; }

void engine::reset_counts() { impl_->counts.assign(impl_->counts.size(), 0); }

std::size_t engine::live_nodes() const { return impl_->nodes.live() - impl_->immortal_count; }

std::size_t engine::peak_nodes() const { return impl_->nodes.peak(); }

std::size_t engine::store_bytes() const { return impl_->nodes.bytes(); }

} // namespace xfc
