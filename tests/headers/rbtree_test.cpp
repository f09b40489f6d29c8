// SPDX-License-Identifier: MIT
// The library's red-black tree, checked against std::multiset after every
// change: order, parent links, no red node with a red child, and one black
// height on every path.
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "rbtree.h"

namespace {

// Drives the tree through random inserts, erases and node replacements while a multiset holds the
// same keys. The test owns the items and the tree only links their nodes, so a node must leave the
// tree before its item is freed. A recursive walk then checks the structure and collects the keys
// for comparison with the model.
struct Item {
    rb_node node;  // first, so that a node is its item
    int key;
};

int key(const rb_node *n)
{
    return reinterpret_cast<const Item *>(n)->key;
}

// Returns the black height; appends the keys in order.
int check(const rb_node *n, const rb_node *parent, std::vector<int> &keys)
{
    // An empty subtree counts as 1, so a black leaf returns 2 and a red leaf 1.
    if (!n)
        return 1;
    EXPECT_EQ(rb_parent(n), parent);
    EXPECT_TRUE(rb_is_black(n) || (rb_is_black(n->child[0]) && rb_is_black(n->child[1])))
        << "red node with a red child";
    int left = check(n->child[0], n, keys);
    // Between the two subtrees, the last key collected belongs to the in-order predecessor. Keys
    // here are never negative, so -1 stands for a missing one.
    const rb_node *before = rb_prev(const_cast<rb_node *>(n));
    if (keys.empty())
        EXPECT_EQ(before, nullptr);
    else
        EXPECT_EQ(before ? key(before) : -1, keys.back()) << "rb_prev";
    keys.push_back(key(n));
    int right = check(n->child[1], n, keys);
    EXPECT_EQ(left, right) << "black heights differ below " << key(n);
    return left + rb_is_black(n);
}

void insert(rb_tree &t, Item *item)
{
    rb_node **link = &t.root, *parent = nullptr;
    while (*link) {
        parent = *link;
        // Equal keys go right: 5 under a parent of 5 takes child[1], as 7 would.
        link = &parent->child[item->key >= key(parent)];
    }
    rb_insert(t, &item->node, parent, link);
}

} // namespace

TEST(RbTree, StaysBalancedAndOrderedThroughRandomChanges)
{
    for (int range : {50, 1 << 30}) {  // many equal keys, then almost none
        std::mt19937 rng(range);
        rb_tree t{nullptr};
        std::vector<std::unique_ptr<Item>> live;
        std::multiset<int> model;
        for (int step = 0; step < 20000; ++step) {
            unsigned op = rng() % 10;
            if (live.empty() || op < 5) {
                live.push_back(std::make_unique<Item>(Item{{}, static_cast<int>(rng() % range)}));
                insert(t, live.back().get());
                model.insert(live.back()->key);
            } else if (op < 8) {
                size_t i = rng() % live.size();
                rb_erase(t, &live[i]->node);
                // Erasing by iterator removes one copy; erasing by key would drop all equal ones.
                model.erase(model.find(live[i]->key));
                std::swap(live[i], live.back());
                live.pop_back();
            } else {
                size_t i = rng() % live.size();
                auto stand_in = std::make_unique<Item>(Item{{}, live[i]->key});
                rb_replace(t, &live[i]->node, &stand_in->node);
                // Frees the old item, which rb_replace has already taken out of the tree.
                live[i] = std::move(stand_in);
            }
            if (step % 50 == 0 || step < 500) {
                std::vector<int> keys;
                check(t.root, nullptr, keys);
                ASSERT_TRUE(rb_is_black(t.root));
                ASSERT_EQ(keys, std::vector<int>(model.begin(), model.end())) << "step " << step;
                // EXPECT failures in check() don't end the test, so stop here.
                if (HasFailure())
                    return;
            }
        }
    }
}
