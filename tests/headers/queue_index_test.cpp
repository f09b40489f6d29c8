// SPDX-License-Identifier: MIT
// The queue's list and its indexes of due seconds on their own, checked
// against a sorted multimap through a million random settings and
// removals: seconds clustered, spread over hours and days, far, negative
// and across 2^31.  This file has its own copy of the queue, as a private
// header gives each translation unit.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

// The header's other functions go unused here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "queue.h"
#pragma GCC diagnostic pop

namespace {

using Key = std::pair<int64_t, int32_t>;  // due second, setting order

// The first `kinds` of these: two keep every second within an hour, where
// no two share a slot; six add seconds that do.
int64_t random_second(std::mt19937_64 &rng, unsigned kinds)
{
    const int64_t now = 1800000000;
    switch (rng() % kinds) {
    case 0: return now + static_cast<int64_t>(rng() % 8);                        // clustered
    case 1: return now + static_cast<int64_t>(rng() % 3600);                     // an hour
    case 2: return now + 3 * 86400 + static_cast<int64_t>(rng() % 259200);       // days, sharing slots
    case 3: return now + static_cast<int64_t>(rng() % (int64_t{1} << 32));       // far and sparse
    case 4: return -static_cast<int64_t>(rng() % 100000);                        // before the epoch
    default: return (int64_t{1} << 31) - 50 + static_cast<int64_t>(rng() % 100);  // across 2^31
    }
}

// The list is the model, in order; the tree holds the first of each second
// and nothing else; every record but the first of a second names the one
// before it; a slot is free or holds the first and last of its own second,
// and a second without its slot has its last named by its first.
void check_whole(const std::map<Key, timer_record *> &model)
{
    auto it = model.begin();
    const timer_queue_t *prev = &queue_head;
    std::vector<std::pair<timer_record *, timer_record *>> runs;  // first and last of each second
    for (const timer_queue_t *q = queue_head.next; q; prev = q, q = q->next, ++it) {
        ASSERT_NE(it, model.end()) << "the list is longer than the model";
        ASSERT_EQ(q, &it->second->q) << "out of order at second " << it->first.first;
        timer_record *t = it->second;
        if (runs.empty() || runs.back().first->due != t->due) {
            runs.push_back({t, t});
        } else {
            ASSERT_EQ(t->prev, prev) << "the record before it, at second " << t->due;
            runs.back().second = t;
        }
    }
    ASSERT_EQ(it, model.end()) << "the list is shorter than the model";
    ASSERT_EQ(queue_tail, prev);

    std::vector<timer_record *> firsts, nodes;
    for (auto &run : runs)
        firsts.push_back(run.first);
    std::vector<rb_node *> stack;
    for (rb_node *n = seconds.root; n || !stack.empty();) {
        for (; n; n = n->child[0])
            stack.push_back(n);
        n = stack.back();
        stack.pop_back();
        nodes.push_back(second_owner(n));
        n = n->child[1];
    }
    ASSERT_EQ(nodes, firsts) << "the tree does not hold the first of each second";

    size_t held = 0;
    for (auto &[first, last] : runs) {
        second_slot &slot = slot_of(first->due);
        if (slot.first == first) {
            ASSERT_EQ(slot.last, last) << "the slot of second " << first->due << " names another last";
            ++held;
        } else {
            ASSERT_NE(slot.last, last) << "a slot names the last of second " << first->due << " but not its first";
            ASSERT_EQ(first->last, last) << "second " << first->due << ", without its slot, names another last";
        }
    }
    size_t taken = 0;
    for (size_t i = 0; i < slot_count; ++i) {
        second_slot &slot = slots[i];
        ASSERT_EQ(!slot.first, !slot.last) << "a slot half free";
        bool bit = slots_held[i / bits_per_word] >> (i % bits_per_word) & 1;
        ASSERT_EQ(bit, slot.first != nullptr) << "slot " << i << " held, but not by its bit";
        taken += slot.first != nullptr;
    }
    ASSERT_EQ(taken, held) << "a slot holds no pending second";
    ASSERT_EQ(homeless_seconds, runs.size() - held) << "seconds without their slot miscounted";
}

} // namespace

struct Spread {
    const char *name;
    unsigned kinds;  // of random_second()
    size_t most;     // timers pending at most
};

void PrintTo(const Spread &c, std::ostream *os)
{
    *os << c.name;
}

class QueueIndex : public testing::TestWithParam<Spread> {};

TEST_P(QueueIndex, MatchesASortedMultimapThroughAMillionSteps)
{
    const Spread &c = GetParam();
    std::mt19937_64 rng(11);
    std::map<Key, timer_record *> model;
    std::vector<Key> keys;  // of the model, for picking one at random
    int32_t order = 0;
    const int steps = 1000000;
    for (int step = 0; step < steps; ++step) {
        bool add = keys.empty() || (keys.size() < c.most && rng() % 100 < 52);
        if (add) {
            auto *t = new timer_record{};
            t->due = random_second(rng, c.kinds);
            t->q.number = ++order;
            enqueue(t);
            Key k{t->due, t->q.number};
            model.emplace(k, t);
            keys.push_back(k);
            // A new timer ends its second's run.
            ASSERT_TRUE(!t->q.next || record_of(t->q.next)->due > t->due) << "step " << step;
        } else {
            size_t i = rng() % keys.size();
            std::swap(keys[i], keys.back());
            timer_record *t = model.at(keys.back());
            dequeue(t);
            model.erase(keys.back());
            keys.pop_back();
            delete t;
        }
        if (step % 1000 == 0)
            check_whole(model);
        if (HasFatalFailure())
            FAIL() << "at step " << step;
    }
    check_whole(model);
    for (auto &m : model) {
        dequeue(m.second);
        delete m.second;
    }
    EXPECT_EQ(queue_head.next, nullptr);
    EXPECT_EQ(seconds.root, nullptr);
    for (second_slot &slot : slots)
        EXPECT_EQ(slot.first, nullptr);
    printf("queue index: %d steps against the model\n", steps);
}

INSTANTIATE_TEST_SUITE_P(QueueIndex, QueueIndex, testing::Values(
    Spread{"every_kind", 6, 4000},
    Spread{"within_an_hour", 2, 4000},
    Spread{"few_within_an_hour", 2, 20}),
    [](const testing::TestParamInfo<Spread> &i) { return std::string(i.param.name); });

// Slots held by seconds a slot_count later than the ones a look back
// passes: the look gives up on them, and the tree places the new second.
TEST(QueueIndex, LookBackPastSlotsOfLaterSecondsFallsBackToTheTree)
{
    const int64_t base = 1800000000;
    std::map<Key, timer_record *> model;
    int32_t order = 0;
    auto add = [&](int64_t due) {
        auto *t = new timer_record{};
        t->due = due;
        t->q.number = ++order;
        enqueue(t);
        model.emplace(Key{due, t->q.number}, t);
    };
    add(base - 1000);
    for (int64_t back = 10; back <= 10 * look_back_misses; back += 10)
        add(base + static_cast<int64_t>(slot_count) - back);
    ASSERT_EQ(homeless_seconds, 0u);
    add(base);
    check_whole(model);
    ASSERT_EQ(record_of(model.at({base - 1000, 1})->q.next), model.at({base, order})) << "not placed after the second before";
    for (auto &m : model) {
        dequeue(m.second);
        delete m.second;
    }
}
