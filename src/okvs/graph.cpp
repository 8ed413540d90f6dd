#include "okvs/graph.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::okvs {

namespace {

// Offsets and edge numbers are 32-bit; two items per edge must fit below 2^32.
constexpr std::uint64_t kMaxVertices = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxEdges = (std::uint64_t{1} << 31) - 1;

[[noreturn]] void fail_limits() {
  fail(messages::fill(messages::kGraphLimits, {kMaxVertices, kMaxEdges}));
}

}  // namespace

GraphPlan::GraphPlan(std::uint64_t vertices) {
  if (vertices > kMaxVertices) {
    fail_limits();
  }
  vertices_ = static_cast<std::uint32_t>(vertices);
  headers_.assign(vertices + 1, Header{0, 0});
}

void GraphPlan::add(std::uint32_t u, std::uint32_t v) {
  if (u >= vertices_ || v >= vertices_) {
    fail(messages::fill(messages::kVertexRange, {std::max(u, v), std::uint64_t{vertices_}}));
  }
  if (++edges_ > kMaxEdges) {
    fail_limits();
  }
  if (u != v) {
    ++headers_[u].size;
    ++headers_[v].size;
    items_ += 2;
  }
}

CuckooGraph::CuckooGraph(GraphPlan&& plan)
    : headers_(std::move(plan.headers_)),
      items_(plan.items_),
      has_loop_(plan.vertices_, false),
      vertices_(plan.vertices_) {
  // Degrees become list starts; every list starts empty.
  std::uint32_t start = 0;
  for (auto& header : headers_) {
    const std::uint32_t degree = header.size;
    header.start = start;
    header.size = 0;
    start += degree;
  }
  payloads_.reserve(plan.edges_);
}

void CuckooGraph::check_vertex(std::uint32_t v) const {
  if (v >= vertices_) {
    fail(messages::fill(messages::kVertexRange, {std::uint64_t{v}, std::uint64_t{vertices_}}));
  }
}

std::span<const AdjacencyItem> CuckooGraph::adjacency(std::uint32_t v) const {
  check_vertex(v);
  return std::span<const AdjacencyItem>(items_.data() + headers_[v].start, headers_[v].size);
}

void CuckooGraph::append(std::uint32_t u, AdjacencyItem item) {
  GraphPlan::Header& header = headers_[u];
  if (header.start + header.size == headers_[u + 1].start) {
    fail(messages::fill(messages::kUnplannedEdge,
                        {std::uint64_t{u}, std::uint64_t{item.neighbour}}));
  }
  items_[header.start + header.size] = item;
  ++header.size;
}

bool CuckooGraph::add_edge(std::uint32_t u, std::uint32_t v, EdgePayload payload) {
  check_vertex(u);
  check_vertex(v);
  // Only u's list is searched: an ordinary edge sits in both lists, so either orientation
  // of an existing pair shows up here.
  for (const AdjacencyItem& item : adjacency(u)) {
    if (item.neighbour == v) {
      return false;
    }
  }
  const auto edge = static_cast<std::uint32_t>(payloads_.size());
  if (u == v) {
    if (has_loop_.test(u)) {
      return false;
    }
    has_loop_.set(u);
    loops_.push_back(SelfLoop{u, edge});
  } else {
    append(u, AdjacencyItem{v, edge});
    append(v, AdjacencyItem{u, edge});
  }
  payloads_.push_back(payload);
  ++edge_count_;
  return true;
}

// Swap-removes the first item of other's list that points back to v.
void CuckooGraph::remove_mirror(std::uint32_t other, std::uint32_t v) {
  GraphPlan::Header& header = headers_[other];
  AdjacencyItem* first = items_.data() + header.start;
  AdjacencyItem* last = first + header.size;
  for (AdjacencyItem* item = first; item != last; ++item) {
    if (item->neighbour == v) {
      *item = *(last - 1);
      --header.size;
      return;
    }
  }
  fail(std::string(messages::kMissingMirror));
}

std::optional<TakenEdge> CuckooGraph::take_leaf_edge(std::uint32_t v) {
  check_vertex(v);
  GraphPlan::Header& header = headers_[v];
  if (header.size != 1 || has_loop_.test(v)) {
    return std::nullopt;
  }
  const AdjacencyItem item = items_[header.start];
  header.size = 0;
  remove_mirror(item.neighbour, v);
  --edge_count_;
  return TakenEdge{item.neighbour, item.edge};
}

std::optional<TakenEdge> CuckooGraph::take_edge(std::uint32_t v) {
  check_vertex(v);
  if (has_loop_.test(v)) {
    // Self-loops live in a short list; the scan is over at most a handful of entries in use.
    auto loop = std::find_if(loops_.begin(), loops_.end(),
                             [v](const SelfLoop& candidate) { return candidate.vertex == v; });
    const std::uint32_t edge = loop->edge;
    *loop = loops_.back();
    loops_.pop_back();
    has_loop_.reset(v);
    --edge_count_;
    return TakenEdge{v, edge};
  }
  GraphPlan::Header& header = headers_[v];
  if (header.size == 0) {
    return std::nullopt;
  }
  const AdjacencyItem item = items_[header.start + header.size - 1];
  --header.size;
  remove_mirror(item.neighbour, v);
  --edge_count_;
  return TakenEdge{item.neighbour, item.edge};
}

std::vector<PeeledEdge> CuckooGraph::peel() {
  std::vector<PeeledEdge> peeled;
  peeled.reserve(edge_count_ - loops_.size());
  for (std::uint32_t i = 0; i < vertices_; ++i) {
    std::uint32_t cur = i;
    while (auto taken = take_leaf_edge(cur)) {
      peeled.push_back(PeeledEdge{cur, taken->other, taken->edge});
      cur = taken->other;
    }
  }
  // Collected in removal order; the list reads from the edge removed last.
  std::reverse(peeled.begin(), peeled.end());
  return peeled;
}

// ---------------------------------------------------------------------------------------------

CountingGraph::CountingGraph(std::uint64_t vertices) {
  if (vertices > kMaxVertices) {
    fail_limits();
  }
  vertices_ = static_cast<std::uint32_t>(vertices);
  vertex_.assign(vertices, Vertex{0, 0});
  has_loop_ = BitSet(vertices, false);
}

bool CountingGraph::add_edge(std::uint32_t u, std::uint32_t v) {
  if (u >= vertices_ || v >= vertices_) {
    fail(messages::fill(messages::kVertexRange, {std::max(u, v), std::uint64_t{vertices_}}));
  }
  if (next_edge_ == kMaxEdges) {
    fail_limits();
  }
  const std::uint32_t e = next_edge_;
  if (u == v) {
    if (has_loop_.test(u)) {
      return false;
    }
    has_loop_.set(u);
    ++self_loops_;
  } else {
    ++vertex_[u].degree;
    vertex_[u].edges ^= e;
    ++vertex_[v].degree;
    vertex_[v].edges ^= e;
  }
  ++next_edge_;
  ++edge_count_;
  return true;
}

mapped::Vector<PeeledEdge> CountingGraph::peel(std::span<const EdgeEnds> ends,
                                               const Checkpoint& checkpoint) {
  if (ends.size() != next_edge_) {
    fail(messages::fill(messages::kEdgeEnds, {std::uint64_t{next_edge_}, ends.size()}));
  }
  peeled_ = BitSet(next_edge_, false);
  mapped::Vector<PeeledEdge> peeled;
  peeled.reserve(edge_count_ - self_loops_);
  Vertex* const vertex = vertex_.data();
  // Leaves a little further on get their edge's endpoints fetched while the scan gets there.
  constexpr std::uint32_t kAhead = 16;
  for (std::uint32_t i = 0; i < vertices_; ++i) {
    checkpoint.every_entries(i, vertices_);
    if (i + kAhead < vertices_ && vertex[i + kAhead].degree == 1) {
      __builtin_prefetch(&ends[vertex[i + kAhead].edges]);
    }
    std::uint32_t cur = i;
    // A vertex of degree one holds its one edge's number in `edges`.
    while (vertex[cur].degree == 1 && !has_loop_.test(cur)) {
      const std::uint32_t e = vertex[cur].edges;
      const std::uint32_t other = ends[e].u ^ ends[e].v ^ cur;
      vertex[cur] = Vertex{0, 0};
      --vertex[other].degree;
      vertex[other].edges ^= e;
      --edge_count_;
      peeled_.set(e);
      peeled.push_back(PeeledEdge{cur, other, e});
      cur = other;
    }
  }
  std::reverse(peeled.begin(), peeled.end());
  return peeled;
}

std::optional<std::vector<CoreEdge>> CountingGraph::take_core(
    std::span<const EdgeEnds> ends, std::span<const PeeledEdge> peeled) const {
  std::vector<CoreEdge> core;
  if (edge_count_ == 0) {
    return core;
  }
  // The core edges, and the vertices they touch.
  std::vector<std::uint32_t> edges;
  std::vector<std::uint32_t> vertices;
  for (std::size_t e = peeled_.find_next(0, false); e < peeled_.size();
       e = peeled_.find_next(e + 1, false)) {
    edges.push_back(static_cast<std::uint32_t>(e));
    vertices.push_back(ends[e].u);
    vertices.push_back(ends[e].v);
  }
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
  const auto in_core = [&vertices](std::uint32_t v) {
    return std::binary_search(vertices.begin(), vertices.end(), v);
  };

  // A core vertex was never a leaf (a leaf is left with no edge at all), so the peeled edges
  // that touched it are those removed with it as the other end, each from a distinct leaf.
  std::vector<PeeledEdge> touching;  // in removal order
  for (auto it = peeled.rbegin(); it != peeled.rend(); ++it) {
    if (in_core(it->other)) {
      touching.push_back(*it);
    }
  }
  std::vector<std::uint32_t> local = vertices;  // sorted, so local numbers keep vertex order
  for (const PeeledEdge& p : touching) {
    local.push_back(p.leaf);
    edges.push_back(p.edge);
  }
  std::sort(local.begin(), local.end());
  std::sort(edges.begin(), edges.end());
  const auto local_of = [&local](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::lower_bound(local.begin(), local.end(), v) -
                                      local.begin());
  };

  // The same lists as in the full graph: every edge at these vertices in the order added,
  // then the removals in the order peel made them.
  GraphPlan plan(local.size());
  for (const std::uint32_t e : edges) {
    plan.add(local_of(ends[e].u), local_of(ends[e].v));
  }
  CuckooGraph graph(std::move(plan));
  for (const std::uint32_t e : edges) {
    if (!graph.add_edge(local_of(ends[e].u), local_of(ends[e].v), EdgePayload{e, 0})) {
      return std::nullopt;
    }
  }
  for (const PeeledEdge& p : touching) {
    const auto taken = graph.take_leaf_edge(local_of(p.leaf));
    if (!taken || graph.payload(taken->edge).entry != p.edge) {
      fail(std::string(messages::kMissingMirror));
    }
  }
  for (std::uint32_t j = 0; j < local.size(); ++j) {
    while (const auto taken = graph.take_edge(j)) {
      core.push_back(CoreEdge{local[j], local[taken->other], graph.payload(taken->edge).entry});
    }
  }
  return core;
}

}  // namespace velmora::okvs
