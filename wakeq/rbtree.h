// SPDX-License-Identifier: MIT
/*
 * An intrusive red-black tree: its nodes live inside the structures that
 * they order, so it allocates nothing.  It knows no keys: a caller walks
 * down to the place for a new node itself and hands that place to
 * rb_insert(), which links the node and restores the balance.
 *
 * Private to libwakeq (and its tests).
 */
#ifndef WAKEQ_RBTREE_H
#define WAKEQ_RBTREE_H

#include <cstdint>
#include <utility>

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

inline void rb_set_black(rb_node *n, bool black)
{
    n->parent_color = (n->parent_color & ~uintptr_t{1}) | black;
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

/* Links n at *link below parent, red, and restores the balance. */
inline void rb_insert(rb_tree &t, rb_node *n, rb_node *parent, rb_node **link)
{
    n->child[0] = n->child[1] = nullptr;
    n->parent_color = reinterpret_cast<uintptr_t>(parent);
    *link = n;

    rb_node *p;
    while (!rb_is_black(p = rb_parent(n))) {
        rb_node *g = rb_parent(p);  /* exists: the root is black */
        int dir = g->child[1] == p;
        rb_node *uncle = g->child[!dir];
        if (!rb_is_black(uncle)) {
            rb_set_black(p, true);
            rb_set_black(uncle, true);
            rb_set_black(g, false);
            n = g;
            continue;
        }
        if (p->child[!dir] == n) {
            rb_rotate(t, p, dir);
            std::swap(n, p);
        }
        rb_set_black(p, true);
        rb_set_black(g, false);
        rb_rotate(t, g, !dir);
    }
    rb_set_black(t.root, true);
}

/* A black node left the place where x (perhaps null) now hangs below
 * parent: that side is one black short. */
inline void rb_erase_fixup(rb_tree &t, rb_node *x, rb_node *parent)
{
    while (x != t.root && rb_is_black(x)) {
        int dir = parent->child[0] != x;
        rb_node *w = parent->child[!dir];  /* exists: that side is taller */
        if (!rb_is_black(w)) {
            rb_set_black(w, true);
            rb_set_black(parent, false);
            rb_rotate(t, parent, dir);
            w = parent->child[!dir];
        }
        if (rb_is_black(w->child[0]) && rb_is_black(w->child[1])) {
            rb_set_black(w, false);
            x = parent;
            parent = rb_parent(x);
            continue;
        }
        if (rb_is_black(w->child[!dir])) {
            rb_set_black(w->child[dir], true);
            rb_set_black(w, false);
            rb_rotate(t, w, !dir);
            w = parent->child[!dir];
        }
        rb_set_black(w, rb_is_black(parent));
        rb_set_black(parent, true);
        rb_set_black(w->child[!dir], true);
        rb_rotate(t, parent, dir);
        x = t.root;
    }
    if (x)
        rb_set_black(x, true);
}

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

#endif /* WAKEQ_RBTREE_H */
