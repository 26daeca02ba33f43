// dot.cpp - the PID hierarchy and the argument automaton as dot graphs.
#include "xfmr/dot.h"

#include <cstdint>
#include <vector>

#include "xfmr/rewrite_trace.h"

namespace xfmr
{

namespace
{

// The length of the UTF-8 sequence that starts at `text[at]`, or 0 when the
// bytes there are not one.
std::size_t utf8_length(const std::string& text, std::size_t at)
{
    // Bytes are read as unsigned: plain char may be signed, and 0xC3 would then be negative and
    // fail the range tests below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                         : lead >= 0xE0                 ? 3
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                                                        : 0;
    // The test for three-byte leads above has no upper bound, so 0xF5 to 0xFF come out of it with
    // length 3; they start no sequence and are cleared here.
    if (lead >= 0xF5)
        length = 0;
    // A sequence cut off by the end of the text counts as none: with 5 bytes of text, a two-byte
    // lead at index 4 would need 6.
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        // A continuation byte has the top bits 10, so it lies in 0x80 to 0xBF.
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

// `text` as the inside of a quoted dot string.
std::string escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            // A line break or other control character becomes one blank, so that a name stays on
            // its line of the dot file.
            out += ' ';
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t length = utf8_length(text, i); length != 0) {
            // The whole sequence is copied at once, since its continuation bytes, looked at alone,
            // would be replaced.
            out.append(text, i, length);
            i += length;
        } else {
            // Just the one byte is replaced and the scan goes on right after it: C3 28 comes out
            // as "?(", with the parenthesis kept.
            out += '?';
            ++i;
        }
    }
    return out;
}

std::string pid_text(const xfc::transformer& transformer, uint32_t pid)
{
    // A PID without a name is shown by its number.
    const char* name = transformer.pid_name(pid);
    return name != nullptr ? std::string(name) : std::to_string(pid);
}

const char* const graph_style = "    node [shape=box, style=rounded, fontname=\"Helvetica\"];\n"
                                "    edge [fontname=\"Helvetica\"];\n";
const char* const unused_arc = "color=red, fontcolor=red, style=dashed";
// The style of a node replaces the one that graph_style sets, so "rounded" is repeated here; the
// quotes are needed because of the comma.
const char* const unused_state = "color=red, fontcolor=red, style=\"rounded,dashed\"";

} // namespace

std::string hierarchy_dot(const xfc::transformer& transformer)
{
    const _xf_pid* pids = transformer.state().xfpid;
    const uint32_t top = pids->top_pid;
    std::string out = "digraph hierarchy {\n    rankdir=LR;\n";
    out += graph_style;
    // PIDs run from 1 to top_pid. Counting down puts TOP first, and the test for 1 ends the loop
    // before the unsigned counter could wrap.
    for (uint32_t pid = top; pid >= 1; --pid) {
        out += "    p" + std::to_string(pid) + " [label=\"" + escaped(pid_text(transformer, pid)) +
               "\"];\n";
    }
    for (uint32_t pid = top; pid >= 1; --pid) {
        const uint32_t* below = pids->descendants != nullptr ? pids->descendants[pid] : nullptr;
        // A list ends with 0; no list of a consistent hierarchy is longer
        // than the PIDs there are.
        for (uint32_t i = 0; below != nullptr && i <= top && below[i] != 0; ++i) {
            // A number above top has no box; dot would make up a node for an arrow that names it,
            // so it is passed over.
            if (below[i] <= top)
                out += "    p" + std::to_string(pid) + " -> p" + std::to_string(below[i]) + ";\n";
        }
    }
    out += "}\n";
    return out;
}

std::string automaton_dot(const xfc::transformer& transformer, bool counts)
{
    const _xf_state& state = transformer.state();
    const _xf_evaluator* evaluator = state.xfe;
    const _xf_debug_states* debug = state.xfdbg;
    const uint32_t start = evaluator->start_state;
    uint32_t* const* arc_counts = debug != nullptr ? debug->arc_counts : nullptr;
    // Without counters the graph is drawn plain, and arc_counts is not touched below.
    counts = counts && arc_counts != nullptr;
    const _xf_arc* const* arcs = transformer.arcs();

    const auto state_name = [&](uint32_t s) {
        const char* name =
            debug != nullptr && debug->state_names != nullptr ? debug->state_names[s] : nullptr;
        return name != nullptr ? std::string(name) : std::string();
    };

    std::string out = "digraph automaton {\n    rankdir=LR;\n";
    out += graph_style;
    out += "    entry [shape=point, label=\"\"];\n";
    out += "    entry -> s" + std::to_string(start) + ";\n";
    // The start state has the highest number, so it is also the bound of both loops over the
    // states; state 0 is the dead state and gets no box.
    for (uint32_t s = 1; s <= start; ++s) {
        std::string label = std::to_string(s) + " " + escaped(state_name(s));
        std::string style;
        // The final states come first in the numbering. final_pids counts from 0, so state 1 reads
        // final_pids[0], while state_rules below is indexed by the state itself.
        if (s <= evaluator->final_count) {
            // The line break of the label is added after escaping; escaped() would double its
            // backslash and dot would print it as text.
            label += "\\n[" + escaped(pid_text(transformer, evaluator->final_pids[s - 1])) + "]";
            style += ", peripheries=2";
        }
        if (s <= evaluator->top_level_final_count && evaluator->state_rules[s] != nullptr) {
            const _xf_rule* record = evaluator->state_rules[s];
            label += "\\nfires " + escaped(rule_name_of(transformer, record));
            const uint32_t rule = rule_of(transformer, record);
            if (counts && rule != no_rule) {
                // The count belongs to the rule, not to this state: two states that fire the same
                // rule both show its total.
                const uint64_t fired = transformer.rule_applications(rule);
                label += " (" + std::to_string(fired) + ")";
                if (fired == 0)
                    style += std::string(", ") + unused_state;
            }
        }
        out += "    s" + std::to_string(s) + " [label=\"" + label + "\"" + style + "];\n";
    }

    // One arrow per pair of states, in the order the arcs first join them.
    for (uint32_t s = 1; s <= start; ++s) {
        // Two parallel lists: labels[t] gathers the PIDs of the arcs from s to targets[t]. Arcs on
        // PIDs A and B into state 3 give one entry with the label "A, B".
        std::vector<uint32_t> targets;
        std::vector<std::string> labels;
        for (const _xf_arc* a = arcs != nullptr ? arcs[s] : nullptr; a != nullptr && a->pid != 0;
             ++a) {
            // Arcs into state 0, and numbers above the start state, lead to no box of this graph.
            if (a->next_state == 0 || a->next_state > start)
                continue;
            std::size_t t = 0;
            // A linear search over the targets found so far keeps them in the order of their first
            // arc.
            while (t < targets.size() && targets[t] != a->next_state)
                ++t;
            if (t == targets.size()) {
                targets.push_back(a->next_state);
                labels.emplace_back();
            } else {
                labels[t] += ", ";
            }
            labels[t] += escaped(pid_text(transformer, a->pid));
        }
        for (std::size_t t = 0; t < targets.size(); ++t) {
            std::string label = labels[t];
            std::string style;
            if (counts) {
                // The counters are kept per pair of states, not per arc, which is why the arcs of
                // a pair share one arrow and one number.
                const uint32_t taken = arc_counts[s][targets[t]];
                label += " (" + std::to_string(taken) + ")";
                if (taken == 0)
                    style = std::string(", ") + unused_arc;
            }
            out += "    s" + std::to_string(s) + " -> s" + std::to_string(targets[t]) +
                   " [label=\"" + label + "\"" + style + "];\n";
        }
    }
    out += "}\n";
    return out;
}

} // namespace xfmr
