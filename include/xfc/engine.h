// engine.h - the rewriting engine: a compiled rule file run over terms of
// its own, shared and immutable, and the result handed back as a term of the
// term IR, labelled as the library labels it.
//
//   xfc::host host;
//   auto rules = xfc::transformer::compile(host, text, {.file = "f.xfr"}, diagnostics);
//   xfc::engine engine(*rules);
//   term_node* term = host.parse("add(s(0), s(0))");
//   engine.evaluate(&term);                 // s(s(0)), every node's PID written
//
// The engine normalizes as the library does: bottom up and innermost, the
// automaton's earliest rule winning, a rule firing only when all of its rule
// sets are enabled (the transformer's selection is read at every call). It
// differs in how it builds a right-hand side: equal subterms of one template
// are built and normalized once (as a graph), and a variable used twice is
// one term held twice, where the library copies it. Normal forms and PIDs are
// the same; a rule's count is lower where a template repeats a subterm that
// rewrites (each repetition is a rewrite the library does and the engine
// does not).
//
// The term handed back: a term on which no rule fired is the term itself,
// labelled in place; otherwise every node is new except large parts of the
// input that no rule touched (moved over from the old term). Every node has
// its PID in the transformer's PID table and its info field as the library
// leaves it (a rule's result takes the matched term's info field when its
// own is 0); the root has the old root's annotation field, a node that came
// in and was never bound by a rule keeps its own, the others read 0, and a
// host's other annotation tables have no value for any new node. A repeated
// subterm is one node in the engine, so where the library would give a copy
// an info field or annotation of 0, each place of it has the same ones here.
//
// Where the rule file uses what the engine does not run (unsupported() says
// what), and while the transformer is in a debug mode (coverage, tracing),
// evaluate() runs the transformer's own evaluate(): the results and reports
// are then the library's.
//
// Memory comes from the host's memory context, a chunk at a time, and goes
// back when the engine is destroyed. Where the engine runs the rules, an
// exception (no memory, the memory limit) leaves the term in the slot as it
// was (but for PIDs already written into it) and nothing else behind; where
// the library runs them, the slot is as the library leaves it. One engine is
// used by one thread at a time; the transformer must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <k_ir/k_ir.h>
#include <xfc/xfc.h>

namespace xfc
{

// engine::evaluate throws rewrite_limit_reached (xfc.h) when a term needs
// more rewrites than the engine's limit; the slot keeps the term it held.

class engine
{
  public:
    explicit engine(transformer& rules);
    ~engine();
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    // Whether the engine runs the rule file itself, and if not, why.
    bool runs_rules() const;
    const std::string& unsupported() const;

    // Normalizes the term in the slot and hands it back labelled.
    void evaluate(term_node** slot);

    // The most rewrites one evaluate() may do in the engine (0, the
    // default: no limit); one more throws rewrite_limit_reached. A rule set
    // that does not terminate (loop(x) => loop(x)) then ends that call
    // instead of running for ever in constant memory.
    void set_rewrite_limit(uint64_t limit);
    uint64_t rewrite_limit() const;

    // How often each rule (file order) fired in the engine since it was made
    // or reset_counts(); the runs that went to the library count there.
    uint64_t rule_applications(uint32_t rule) const;
    uint64_t rule_applications() const;
    void reset_counts();

    // Nodes of the engine's store live now and at most at once, and the
    // bytes its chunks take.
    std::size_t live_nodes() const;
    std::size_t peak_nodes() const;
    std::size_t store_bytes() const;

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
};

} // namespace xfc
