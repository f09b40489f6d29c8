// SPDX-License-Identifier: MIT
// The table of numbers on its own: every pending number found, and no other,
// through growth, incremental moves and shrinking; the return to the static
// table; the arrays it lets go of handed back for freeing after each change.
// This file has its own copy of the table, as a private header gives each
// translation unit.
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <vector>

// The header's other functions and state go unused here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "numbers.h"
#pragma GCC diagnostic pop

namespace {

// One change of the table as the library makes it under its lock: offer a
// fresh array, change, hand back what was let go of (freed at the end).
template <class Change>
void change(Change c)
{
    fresh_array fresh(true);
    fresh.offer();
    c();
    released_arrays released;
    released.take();
    EXPECT_EQ(numbers.released[0], nullptr);
    EXPECT_EQ(numbers.released[1], nullptr);
    released.free();
    fresh.discard();
}

struct Table {
    std::vector<std::unique_ptr<timer_record>> records;
    std::set<int32_t> pending;

    timer_record *add(int32_t number)
    {
        records.push_back(std::make_unique<timer_record>());
        timer_record *t = records.back().get();
        t->q.number = number;
        EXPECT_FALSE(number_taken(number)) << number;
        change([&] { index_number(t); });
        pending.insert(number);
        return t;
    }
    void remove(int32_t number)
    {
        timer_record *t = find_number(number);
        ASSERT_NE(t, nullptr) << number;
        change([&] { unindex_number(link_to_number(t->q.number)); });
        pending.erase(number);
    }
    // Every pending number is found, on its own record; a few others are not.
    void check(const std::vector<int32_t> &absent)
    {
        for (int32_t n : pending) {
            timer_record *t = find_number(n);
            ASSERT_NE(t, nullptr) << n;
            ASSERT_EQ(t->q.number, n);
        }
        for (int32_t n : absent) {
            if (!pending.count(n)) {
                ASSERT_EQ(find_number(n), nullptr) << n;
            }
        }
    }
};

} // namespace

TEST(Numbers, FoundThroughGrowthMovesAndShrinking)
{
    Table table;
    std::mt19937 rng(3);
    bool resized_midway = false;
    for (int32_t n = 2; n < 20000; ++n) {
        table.add(n * 7);
        resized_midway |= numbers.old != nullptr;
        if (n % 97 == 0)
            table.check({n * 7 + 1, -n, static_cast<int32_t>(rng())});
    }
    EXPECT_TRUE(resized_midway) << "no resize ran during the fill";
    EXPECT_GT(numbers.bits, min_bits);

    std::vector<int32_t> order(table.pending.begin(), table.pending.end());
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < order.size(); ++i) {
        table.remove(order[i]);
        if (i % 101 == 0)
            table.check({order[i]});
    }
    EXPECT_EQ(numbers.count, 0u);
    EXPECT_EQ(numbers.buckets, small_table) << "an empty table must hold no allocation";
    EXPECT_EQ(numbers.bits, min_bits);
    EXPECT_EQ(numbers.old, nullptr);
}

// A number is taken while its timer is in the table, or held out of it.
TEST(Numbers, TakenWhilePendingOrHeld)
{
    Table table;
    table.add(42);
    EXPECT_TRUE(number_taken(42));
    table.remove(42);
    EXPECT_FALSE(number_taken(42));
    hold_number(42);
    EXPECT_TRUE(number_taken(42)) << "a number held out of the table";
    hold_number(0);
    EXPECT_FALSE(number_taken(42));
}
