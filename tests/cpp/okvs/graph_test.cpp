#include "okvs/graph.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <utility>
#include <vector>

#include "okvs_test_support.hpp"
#include "support/faults.hpp"

namespace velmora::okvs {
namespace {

using test::fault_message;
using Edge = std::pair<std::uint32_t, std::uint32_t>;

// A graph planned for exactly these edges, which are then offered in order; entry i carries
// payload entry i.
struct Built {
  CuckooGraph graph;
  std::vector<bool> accepted;
};

Built build(std::uint32_t m, const std::vector<Edge>& edges) {
  GraphPlan plan(m);
  for (const auto& [u, v] : edges) {
    plan.add(u, v);
  }
  Built built{CuckooGraph(std::move(plan)), {}};
  for (std::size_t i = 0; i < edges.size(); ++i) {
    built.accepted.push_back(built.graph.add_edge(edges[i].first, edges[i].second,
                                                  EdgePayload{static_cast<std::uint32_t>(i), 0}));
  }
  return built;
}

// (leaf, other, entry) of each peeled element, front first.
std::vector<std::vector<std::uint32_t>> peeled_entries(Built& built) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const PeeledEdge& p : built.graph.peel()) {
    out.push_back({p.leaf, p.other, built.graph.payload(p.edge).entry});
  }
  return out;
}

TEST(CuckooGraph, RefusesAPairTwiceAndASecondSelfLoop) {
  struct Case {
    std::vector<Edge> edges;
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {{{3, 5}, {5, 3}}, {true, false}},
      {{{5, 3}, {3, 5}}, {true, false}},
      {{{3, 5}, {3, 5}}, {true, false}},
      {{{4, 4}, {4, 4}}, {true, false}},
      {{{4, 4}, {4, 6}, {6, 4}, {6, 6}}, {true, true, false, true}},
  };
  for (const Case& c : cases) {
    Built built = build(8, c.edges);
    EXPECT_EQ(built.accepted, c.accepted);
    std::size_t expected_count = 0;
    for (const bool a : c.accepted) {
      expected_count += a ? 1 : 0;
    }
    EXPECT_EQ(built.graph.edge_count(), expected_count);
  }
}

TEST(CuckooGraph, PeelsInVertexOrderFollowingChains) {
  struct Case {
    std::uint32_t m;
    std::vector<Edge> edges;
    std::vector<std::vector<std::uint32_t>> peeled;  // (leaf, other, entry), front first
    std::size_t core;
  };
  const Case cases[] = {
      // e0 = (0, 1) then e1 = (1, 2): 0 is a leaf, the chain goes on at 1.
      {3, {{0, 1}, {1, 2}}, {{1, 2, 1}, {0, 1, 0}}, 0},
      // A triangle and a lone self-loop stay whole.
      {3, {{0, 1}, {1, 2}, {2, 0}}, {}, 3},
      {3, {{1, 1}}, {}, 1},
      // (0, 1) peels; 1 keeps its self-loop, which never makes it a leaf.
      {3, {{0, 1}, {1, 1}}, {{0, 1, 0}}, 1},
      // A star: leaves 0, 1, 2 in turn; after 0 and 1 the centre 3 is a leaf itself and its
      // chain takes its last edge before vertex 2 is visited.
      {5, {{3, 0}, {1, 3}, {3, 2}}, {{3, 2, 2}, {1, 3, 1}, {0, 3, 0}}, 0},
      // A tail on a cycle: only the tail peels.
      {6, {{0, 1}, {1, 2}, {2, 0}, {2, 5}}, {{5, 2, 3}}, 3},
      {0, {}, {}, 0},
      {4, {}, {}, 0},
  };
  for (const Case& c : cases) {
    Built built = build(c.m, c.edges);
    EXPECT_EQ(peeled_entries(built), c.peeled);
    EXPECT_EQ(built.graph.edge_count(), c.core);
  }
}

TEST(CuckooGraph, TakeEdgeGivesSelfLoopThenLastItemAfterSwapRemovals) {
  // List of 3 in insertion order: 0, 1, 2, 4. Taking leaf 1 swap-removes its item: 0, 4, 2.
  Built built = build(6, {{0, 3}, {1, 3}, {3, 2}, {4, 3}, {3, 3}});
  const auto leaf = built.graph.take_leaf_edge(1);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(leaf->other, 3u);
  EXPECT_EQ(built.graph.adjacency(3).size(), 3u);
  EXPECT_EQ(built.graph.adjacency(3)[1].neighbour, 4u);

  std::vector<std::uint32_t> others;
  std::vector<std::uint32_t> entries;
  while (const auto taken = built.graph.take_edge(3)) {
    others.push_back(taken->other);
    entries.push_back(built.graph.payload(taken->edge).entry);
  }
  EXPECT_EQ(others, (std::vector<std::uint32_t>{3, 2, 4, 0}));
  EXPECT_EQ(entries, (std::vector<std::uint32_t>{4, 2, 3, 0}));
  EXPECT_EQ(built.graph.edge_count(), 0u);
  for (std::uint32_t v = 0; v < 6; ++v) {
    EXPECT_TRUE(built.graph.adjacency(v).empty());
  }
}

TEST(CuckooGraph, LeafRules) {
  Built built = build(4, {{0, 1}, {1, 1}, {2, 3}});
  EXPECT_FALSE(built.graph.take_leaf_edge(1).has_value());  // one item, but a self-loop
  EXPECT_FALSE(built.graph.take_leaf_edge(1).has_value());
  const auto taken = built.graph.take_leaf_edge(3);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->other, 2u);
  EXPECT_FALSE(built.graph.take_leaf_edge(2).has_value());  // its edge is gone
  EXPECT_EQ(built.graph.edge_count(), 2u);
}

TEST(CuckooGraph, VerticesOutsideTheGraphFault) {
  Built built = build(5, {{0, 1}});
  EXPECT_EQ(fault_message([&] {
              built.graph.add_edge(0, 7, EdgePayload{0, 0});
            }),
            "vertex 7 is outside a graph of 5 vertices");
  EXPECT_EQ(fault_message([&] { built.graph.take_edge(5); }),
            "vertex 5 is outside a graph of 5 vertices");
  EXPECT_EQ(fault_message([&] { built.graph.take_leaf_edge(9); }),
            "vertex 9 is outside a graph of 5 vertices");
  GraphPlan plan(5);
  EXPECT_EQ(fault_message([&] { plan.add(5, 0); }), "vertex 5 is outside a graph of 5 vertices");
  CountingGraph counting(5);
  EXPECT_EQ(fault_message([&] { counting.add_edge(2, 6); }),
            "vertex 6 is outside a graph of 5 vertices");
}

TEST(CuckooGraph, UnplannedEdgesFaultInsteadOfOverrunning) {
  Built built = build(4, {{0, 1}});
  EXPECT_EQ(fault_message([&] {
              built.graph.add_edge(0, 2, EdgePayload{1, 0});
            }),
            "edge (0, 2) was not planned for this graph");
}

// The list-based graph is the reference; the counting graph must peel and hand out the core in
// exactly its order.
struct Reference {
  std::vector<PeeledEdge> peeled;  // edge numbers are entry numbers
  std::vector<CoreEdge> core;
};

Reference reference_run(std::uint32_t m, const std::vector<Edge>& edges) {
  Built built = build(m, edges);
  Reference out;
  for (PeeledEdge p : built.graph.peel()) {
    p.edge = built.graph.payload(p.edge).entry;
    out.peeled.push_back(p);
  }
  for (std::uint32_t j = 0; j < m; ++j) {
    while (const auto taken = built.graph.take_edge(j)) {
      out.core.push_back(CoreEdge{j, taken->other, built.graph.payload(taken->edge).entry});
    }
  }
  return out;
}

bool same(std::span<const PeeledEdge> a, std::span<const PeeledEdge> b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].leaf != b[i].leaf || a[i].other != b[i].other || a[i].edge != b[i].edge) {
      return false;
    }
  }
  return true;
}

bool same(const std::vector<CoreEdge>& a, const std::vector<CoreEdge>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].at != b[i].at || a[i].other != b[i].other || a[i].edge != b[i].edge) {
      return false;
    }
  }
  return true;
}

TEST(CountingGraph, PeelsAndTakesTheCoreLikeTheListGraph) {
  std::mt19937_64 gen(7);
  std::size_t with_core = 0;
  for (int round = 0; round < 3000; ++round) {
    const auto m = static_cast<std::uint32_t>(1 + gen() % 40);
    const std::size_t tries = gen() % (m + 4);
    // Random edges, dropping those the list graph would refuse, so both see the same edges.
    std::vector<Edge> edges;
    {
      std::vector<Edge> candidates;
      for (std::size_t i = 0; i < tries; ++i) {
        candidates.emplace_back(static_cast<std::uint32_t>(gen() % m),
                                static_cast<std::uint32_t>(gen() % m));
      }
      Built probe = build(m, candidates);
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (probe.accepted[i]) {
          edges.push_back(candidates[i]);
        }
      }
    }
    const Reference expected = reference_run(m, edges);

    CountingGraph graph(m);
    std::vector<EdgeEnds> ends;
    for (const auto& [u, v] : edges) {
      ASSERT_TRUE(graph.add_edge(u, v));
      ends.push_back(EdgeEnds{u, v});
    }
    const auto peeled = graph.peel(ends);
    ASSERT_TRUE(same(peeled, expected.peeled)) << "round " << round;
    EXPECT_EQ(graph.edge_count(), expected.core.size());
    const auto core = graph.take_core(ends, peeled);
    ASSERT_TRUE(core.has_value());
    ASSERT_TRUE(same(*core, expected.core)) << "round " << round;
    with_core += expected.core.empty() ? 0 : 1;
  }
  EXPECT_GT(with_core, 500u);  // the rounds did exercise the core order
}

TEST(CountingGraph, RefusesASecondSelfLoopAndFindsRepeatedPairsInTheCore) {
  CountingGraph loops(3);
  EXPECT_TRUE(loops.add_edge(1, 1));
  EXPECT_FALSE(loops.add_edge(1, 1));
  EXPECT_EQ(loops.self_loop_count(), 1u);

  // (2, 4) twice, the second time reversed, with a tail that peels.
  const std::vector<EdgeEnds> ends = {{2, 4}, {0, 2}, {4, 2}};
  CountingGraph graph(5);
  for (const EdgeEnds& e : ends) {
    EXPECT_TRUE(graph.add_edge(e.u, e.v));
  }
  const auto peeled = graph.peel(ends);
  ASSERT_EQ(peeled.size(), 1u);
  EXPECT_EQ(peeled[0].edge, 1u);
  EXPECT_EQ(graph.edge_count(), 2u);
  EXPECT_FALSE(graph.take_core(ends, peeled).has_value());
}

TEST(CountingGraph, EndpointsMustCoverEveryEdge) {
  CountingGraph graph(4);
  graph.add_edge(0, 1);
  const std::vector<EdgeEnds> none;
  EXPECT_EQ(fault_message([&] { graph.peel(none); }), "the graph has 1 edges but 0 endpoint pairs");
}

}  // namespace
}  // namespace velmora::okvs
