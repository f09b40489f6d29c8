// SPDX-License-Identifier: MIT
/*
 * An intrusive red-black tree: its nodes live inside the structures that
 * they order, so it allocates nothing.  It knows no keys: a caller walks
 * down to the place for a new node itself and hands that place to
 * rb_insert(), which links the node and restores the balance.
 *
 * The properties every change restores (a null child counts as a black
 * leaf):
 *   1. every node is red or black, and the root is black;
 *   2. a red node has no red child;
 *   3. every path from a node down to a leaf meets as many black nodes.
 * So no path is more than twice as long as another, and the height is at
 * most 2 log2(n + 1).
 *
 * The code handles left and right as one: `dir` is the side a node hangs
 * on, child[dir] that side and child[!dir] the other, so each case below is
 * written once for both mirror images.
 *
 * Private to libwakeq (and its tests).
 */
#ifndef WAKEQ_RBTREE_H
#define WAKEQ_RBTREE_H

#include <cstdint>
#include <utility>

/* In each file that includes it, its own: no name of it leaves the library. */
namespace {

struct rb_node {
    rb_node *child[2];       /* left, right */
    uintptr_t parent_color;  /* the parent's address; bit 0 set when black */
};

struct rb_tree {
    rb_node *root;
};

inline rb_node *rb_parent(const rb_node *n)
{
    return reinterpret_cast<rb_node *>(n->parent_color & ~uintptr_t{1});
}

inline bool rb_is_black(const rb_node *n)
{
    return !n || (n->parent_color & 1);
}

inline void rb_set_parent(rb_node *n, rb_node *parent)
{
    n->parent_color = reinterpret_cast<uintptr_t>(parent) | (n->parent_color & 1);
}

inline void rb_set_color(rb_node *n, bool black)
{
    n->parent_color = (n->parent_color & ~uintptr_t{1}) | black;
}

inline void rb_set_black(rb_node *n)
{
    rb_set_color(n, true);
}

inline void rb_set_red(rb_node *n)
{
    rb_set_color(n, false);
}

/* Puts `to` where `from` hangs below `parent` (null: the root). */
inline void rb_relink(rb_tree &t, rb_node *parent, rb_node *from, rb_node *to)
{
    if (!parent)
        t.root = to;
    else
        parent->child[parent->child[1] == from] = to;
}

/* Turns x into the `dir` child of its other child. */
inline void rb_rotate(rb_tree &t, rb_node *x, int dir)
{
    rb_node *y = x->child[!dir];
    x->child[!dir] = y->child[dir];
    if (y->child[dir])
        rb_set_parent(y->child[dir], x);
    rb_node *parent = rb_parent(x);
    rb_set_parent(y, parent);
    rb_relink(t, parent, x, y);
    y->child[dir] = x;
    rb_set_parent(x, y);
}

/* Links n at *link below parent, red, and restores the balance.
 *
 * A red node keeps property 3.  The loop's invariant: the tree breaks at
 * most property 2, between n (red) and its parent p (red).  Then p is not
 * the root, so the grandparent g exists and is black.  With u, p's sibling:
 *
 *   1. u is red: make p and u black and g red, which moves the fault up to
 *      g; go on from there.
 *
 *            g(B)                g(R)  <- n
 *           /    \              /    \    colours only
 *        p(R)    u(R)   =>   p(B)    u(B)
 *         |                    |
 *        n(R)                 n(R)
 *
 *   2. u is black and n is the inner grandchild (p's child on the side
 *      facing u): rotate p away from u, which turns it into case 3 with
 *      the roles of n and p swapped.
 *   3. u is black and n is the outer grandchild: rotate g away from p and
 *      swap the colours of p and g.  p now stands black where g stood and
 *      every path keeps its count of black nodes: done.
 *
 *            g(B)                p(B)
 *           /    \              /    \    g rotated right
 *        p(R)    u(B)   =>   n(R)    g(R)
 *        /                              \    (the mirror image
 *     n(R)                              u(B)   when p is on the right)
 */
inline void rb_insert(rb_tree &t, rb_node *n, rb_node *parent, rb_node **link)
{
    n->child[0] = n->child[1] = nullptr;
    n->parent_color = reinterpret_cast<uintptr_t>(parent);
    *link = n;

    rb_node *p;
    while (!rb_is_black(p = rb_parent(n))) {
        rb_node *g = rb_parent(p);
        int dir = g->child[1] == p;
        rb_node *u = g->child[!dir];
        if (!rb_is_black(u)) {              /* case 1 */
            rb_set_black(p);
            rb_set_black(u);
            rb_set_red(g);
            n = g;
            continue;
        }
        if (p->child[!dir] == n) {          /* case 2 */
            rb_rotate(t, p, dir);
            std::swap(n, p);
        }
        rb_set_black(p);                    /* case 3 */
        rb_set_red(g);
        rb_rotate(t, g, !dir);
    }
    rb_set_black(t.root);
}

/* A black node left the place where x (perhaps null) now hangs below
 * parent: every path through x is one black short (property 3).
 *
 * The loop's invariant: only that shortage is wrong.  A red x ends it by
 * turning black.  Otherwise x's sibling w exists, since the paths on its
 * side are a black taller, and:
 *
 *   1. w is red: rotate parent towards x and swap the colours of parent and
 *      w.  x now has a black sibling, one of w's children: cases 2 to 4.
 *   2. w and both its children are black: make w red, which makes w's side
 *      short too, so the shortage moves up to parent; go on from there.
 *   3. w is black, its far child black and its near child red: rotate w
 *      away from x and swap the colours of w and that child, which turns it
 *      into case 4.
 *   4. w is black and its far child red: rotate parent towards x; w takes
 *      parent's colour, and parent and the far child turn black.  The paths
 *      through x gain the black node they lacked, the others keep theirs:
 *      done.
 *
 *          parent(?)                     w(?)
 *          /       \                   /    \    parent rotated left
 *        x(B)     w(B)      =>    parent(B)  far(B)
 *                /    \            /    \    (? the colour parent had)
 *             near   far(R)       x(B)   near
 */
inline void rb_erase_fixup(rb_tree &t, rb_node *x, rb_node *parent)
{
    while (x != t.root && rb_is_black(x)) {
        int dir = parent->child[0] != x;
        rb_node *w = parent->child[!dir];
        if (!rb_is_black(w)) {                                   /* case 1 */
            rb_set_black(w);
            rb_set_red(parent);
            rb_rotate(t, parent, dir);
            w = parent->child[!dir];
        }
        if (rb_is_black(w->child[0]) && rb_is_black(w->child[1])) {  /* case 2 */
            rb_set_red(w);
            x = parent;
            parent = rb_parent(x);
            continue;
        }
        if (rb_is_black(w->child[!dir])) {                       /* case 3 */
            rb_set_black(w->child[dir]);
            rb_set_red(w);
            rb_rotate(t, w, !dir);
            w = parent->child[!dir];
        }
        rb_set_color(w, rb_is_black(parent));                    /* case 4 */
        rb_set_black(parent);
        rb_set_black(w->child[!dir]);
        rb_rotate(t, parent, dir);
        x = t.root;
    }
    if (x)
        rb_set_black(x);
}

/* Takes z out.  A node with at most one child is replaced by that child;
 * one with two by its successor, which has no left child and so leaves its
 * own place as the first kind does.  If the node that left its place was
 * black, the paths through that place are a black short. */
inline void rb_erase(rb_tree &t, rb_node *z)
{
    rb_node *x, *parent;
    bool black_left;
    if (!z->child[0] || !z->child[1]) {
        x = z->child[z->child[0] == nullptr];
        parent = rb_parent(z);
        black_left = rb_is_black(z);
        if (x)
            rb_set_parent(x, parent);
        rb_relink(t, parent, z, x);
    } else {
        /* z's successor y, which has no left child, takes z's place. */
        rb_node *y = z->child[1];
        while (y->child[0])
            y = y->child[0];
        black_left = rb_is_black(y);
        x = y->child[1];
        parent = rb_parent(y);
        if (parent == z) {
            parent = y;
        } else {
            parent->child[0] = x;
            if (x)
                rb_set_parent(x, parent);
            y->child[1] = z->child[1];
            rb_set_parent(y->child[1], y);
        }
        y->child[0] = z->child[0];
        rb_set_parent(y->child[0], y);
        y->parent_color = z->parent_color;
        rb_relink(t, rb_parent(z), z, y);
    }
    if (black_left)
        rb_erase_fixup(t, x, parent);
}

/* The node before n in order, or null. */
inline rb_node *rb_prev(rb_node *n)
{
    if (n->child[0]) {
        for (n = n->child[0]; n->child[1]; n = n->child[1]) {}
        return n;
    }
    rb_node *parent;
    while ((parent = rb_parent(n)) && parent->child[0] == n)
        n = parent;
    return parent;
}

/* to takes from's place; both have the same key. */
inline void rb_replace(rb_tree &t, rb_node *from, rb_node *to)
{
    *to = *from;
    for (rb_node *c : to->child)
        if (c)
            rb_set_parent(c, to);
    rb_relink(t, rb_parent(from), from, to);
}

} // namespace

#endif /* WAKEQ_RBTREE_H */
