#pragma once

// The cuckoo graph of one encoding attempt: a vertex per sparse cell, an edge per entry
// between its two positions. Edges that can be stripped from degree-one vertices are later
// placed by substitution; what is left (the core) goes to the dense system.
//
// Built for millions of edges: every adjacency list lives in one flat pool (CSR style), so
// the graph makes a handful of allocations whatever its size. The price is that every edge
// must be announced to a GraphPlan first, which sizes each vertex's list; the encoder knows
// all positions before it adds the first edge, so it plans them in a first pass.
//
// An edge's payload is the index of its entry and the low 32 bits of its dense word (the
// only bits that select cells); the 64-byte values stay with the caller. Each accepted edge
// gets an edge number (0, 1, ... in acceptance order) under which its payload is kept once.
//
// The encoder does its bulk peeling on CountingGraph, which keeps per vertex only the number
// of adjacency items and the XOR of their edge numbers: a leaf's one item is that XOR, so
// peeling needs no lists at all and touches two cache lines per edge. It yields exactly the
// peeled list of CuckooGraph::peel. The one thing lists decide beyond that is the order in
// which the core comes out through take_edge; for it, take_core rebuilds a CuckooGraph of the
// core and of the peeled edges that touched it, replays those removals, and takes the core.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "okvs/bits.hpp"
#include "platform/checkpoint.hpp"
#include "platform/mapped.hpp"

namespace velmora::okvs {

struct EdgePayload {
  std::uint32_t entry;
  std::uint32_t dense_word;
};

// One item of a vertex's adjacency list.
struct AdjacencyItem {
  std::uint32_t neighbour;
  std::uint32_t edge;
};

// An edge taken out of the graph, seen from the vertex it was taken at.
struct TakenEdge {
  std::uint32_t other;
  std::uint32_t edge;
};

// An element of the peeled list: leaf had this edge as its only one when it was removed.
struct PeeledEdge {
  std::uint32_t leaf;
  std::uint32_t other;
  std::uint32_t edge;
};

// Counts, per vertex, the edges that will be offered to the graph.
class GraphPlan {
 public:
  explicit GraphPlan(std::uint64_t vertices);

  // Announces an edge (u, v); a self-loop (u == v) takes no room in any list.
  void add(std::uint32_t u, std::uint32_t v);

  std::uint32_t vertex_count() const { return vertices_; }

 private:
  friend class CuckooGraph;
  struct Header {
    std::uint32_t start;
    std::uint32_t size;
  };
  std::vector<Header> headers_;  // one per vertex and one past the end
  std::uint32_t vertices_;
  std::uint64_t edges_ = 0;
  std::uint64_t items_ = 0;
};

class CuckooGraph {
 public:
  // Every edge later offered to add_edge must have been added to the plan.
  explicit CuckooGraph(GraphPlan&& plan);

  // Accepts the edge unless (u, v) is already present in either orientation, or u == v and u
  // already has a self-loop. u is the entry's position 1 and v its position 2.
  bool add_edge(std::uint32_t u, std::uint32_t v, EdgePayload payload);

  // Removes and returns the only edge of v if v has exactly one adjacency item and no
  // self-loop.
  std::optional<TakenEdge> take_leaf_edge(std::uint32_t v);

  // Removes and returns an edge of v: its self-loop if it has one (other == v), else its last
  // adjacency item.
  std::optional<TakenEdge> take_edge(std::uint32_t v);

  // Strips leaves until none is left, visiting vertices in ascending order and following each
  // chain from a removed leaf to its neighbour. The first element of the result is the edge
  // removed last. What stays in the graph is the core.
  std::vector<PeeledEdge> peel();

  std::size_t edge_count() const { return edge_count_; }
  std::size_t self_loop_count() const { return loops_.size(); }
  std::uint32_t vertex_count() const { return vertices_; }
  const EdgePayload& payload(std::uint32_t edge) const { return payloads_[edge]; }

  // The current adjacency list of v, in list order.
  std::span<const AdjacencyItem> adjacency(std::uint32_t v) const;

 private:
  struct SelfLoop {
    std::uint32_t vertex;
    std::uint32_t edge;
  };

  void check_vertex(std::uint32_t v) const;
  void append(std::uint32_t u, AdjacencyItem item);
  void remove_mirror(std::uint32_t other, std::uint32_t v);

  std::vector<GraphPlan::Header> headers_;
  std::vector<AdjacencyItem> items_;
  std::vector<EdgePayload> payloads_;
  // Self-loops are rare (about n/m of them per graph, under one on average): a bit per vertex
  // answers "has one?" on the hot path, a short list holds them.
  BitSet has_loop_;
  std::vector<SelfLoop> loops_;
  std::uint32_t vertices_;
  std::size_t edge_count_ = 0;
};

// Endpoints of edge e, as offered to add_edge: u is position 1, v position 2.
struct EdgeEnds {
  std::uint32_t u;
  std::uint32_t v;
};

// A core edge in take_edge order: taken at vertex `at` (other == at for a self-loop).
struct CoreEdge {
  std::uint32_t at;
  std::uint32_t other;
  std::uint32_t edge;
};

// Peeling in 8 bytes per vertex. Edges are numbered by the caller (the encoder uses entry
// numbers) and their endpoints are read back from the caller's array.
class CountingGraph {
 public:
  explicit CountingGraph(std::uint64_t vertices);

  // Adds an edge between u and v; accepted edges are numbered 0, 1, ... in order. Refuses
  // only a second self-loop at one vertex. Two ordinary edges on the same pair are let in:
  // neither can ever be a vertex's only edge, so both stay in the core, where take_core
  // finds them.
  bool add_edge(std::uint32_t u, std::uint32_t v);

  // The peeled list of CuckooGraph::peel for the same edges added in the same order (first
  // element removed last). ends[e] are the endpoints of edge e, one pair per accepted edge.
  // The checkpoint is called between stretches of vertices.
  mapped::Vector<PeeledEdge> peel(std::span<const EdgeEnds> ends,
                                  const Checkpoint& checkpoint = {});

  // After peel: the core edges in the order in which CuckooGraph::take_edge, called for each
  // vertex from 0 up until it returns nothing, would hand them out. Empty optional when two
  // core edges join the same pair of vertices (CuckooGraph::add_edge refuses the second).
  std::optional<std::vector<CoreEdge>> take_core(std::span<const EdgeEnds> ends,
                                                 std::span<const PeeledEdge> peeled) const;

  std::size_t edge_count() const { return edge_count_; }
  std::size_t self_loop_count() const { return self_loops_; }
  std::uint32_t vertex_count() const { return vertices_; }

  // A hint that add_edge will soon touch vertex v (v below vertex_count()).
  void prefetch(std::uint32_t v) const { __builtin_prefetch(vertex_.data() + v, 1); }

 private:
  struct Vertex {
    std::uint32_t degree;  // adjacency items, self-loops not counted
    std::uint32_t edges;   // XOR of the edge numbers of those items
  };

  mapped::Vector<Vertex> vertex_;
  BitSet has_loop_;
  BitSet peeled_;  // by edge number, set by peel
  std::uint32_t vertices_;
  std::uint32_t next_edge_ = 0;
  std::size_t edge_count_ = 0;
  std::size_t self_loops_ = 0;
};

}  // namespace velmora::okvs
