// Tree operations. A tree lives in one arena, so building and freeing it
// costs a few allocations whatever its size, and walks follow the parent and
// sibling links: no walk uses the call stack or allocates.
#include "xmlnode.h"

#include <cstring>
#include <utility>

namespace {

// Header of a block; the usable bytes follow it directly, and capacity counts only those.
struct ArenaBlock {
  ArenaBlock *next;
  size_t capacity;
};

constexpr size_t ARENA_BLOCK_SIZE = 4096 - sizeof(ArenaBlock);

}  // namespace

// cursor and end bound the free bytes of the newest block. In a zeroed arena both are NULL, so no
// room is left and the first allocation fetches a block.
struct _xmlnode_arena {
  ArenaBlock *blocks;  // newest first
  char *cursor;
  char *end;
};

namespace {

// One arena with one block is kept between trees: the storage upgrade
// builds and frees a tree for every condition file at every boot.
G_LOCK_DEFINE_STATIC(spare_arena);
// Guarded by the lock. When set, it holds exactly one block of the standard capacity, which
// arena_new relies on.
xmlnode_arena *spare_arena = nullptr;

void
arena_use_block(xmlnode_arena *arena, ArenaBlock *block)
{
  arena->cursor = reinterpret_cast<char *>(block + 1);
  arena->end = arena->cursor + block->capacity;
}

xmlnode_arena *
arena_new(void)
{
  G_LOCK(spare_arena);
  xmlnode_arena *arena = spare_arena;
  // Clearing the slot under the lock gives the spare to one caller; another thread building a tree
  // meanwhile gets a fresh arena.
  spare_arena = nullptr;
  G_UNLOCK(spare_arena);
  if (arena == nullptr)
    return g_new0(xmlnode_arena, 1);
  arena_use_block(arena, arena->blocks);
  return arena;
}

void
arena_free(xmlnode_arena *arena)
{
  ArenaBlock *kept = nullptr;
  while (ArenaBlock *block = arena->blocks) {
    arena->blocks = block->next;
    // Only a standard block is kept, so one huge name or value does not stay allocated after its
    // tree.
    if (kept == nullptr && block->capacity == ARENA_BLOCK_SIZE)
      kept = block;
    else
      g_free(block);
  }
  if (kept != nullptr) {
    kept->next = nullptr;
    arena->blocks = kept;
    G_LOCK(spare_arena);
    // The swap leaves arena NULL when the spare slot was free. Otherwise arena is unchanged, and
    // its kept block and then the arena itself are freed below, outside the lock.
    if (spare_arena == nullptr)
      std::swap(spare_arena, arena);
    G_UNLOCK(spare_arena);
    if (arena == nullptr)
      return;
    g_free(arena->blocks);
  }
  g_free(arena);
}

void *
arena_alloc(xmlnode_arena *arena, size_t size)
{
  // Rounds up to a multiple of 8, so that a string leaves the cursor aligned for the next struct:
  // 13 becomes 20, then 16.
  size = (size + 7) & ~static_cast<size_t>(7);
  if (static_cast<size_t>(arena->end - arena->cursor) < size) {
    // A request above the standard size gets a block of exactly its size. What was left in the
    // previous block stays unused.
    size_t capacity = size > ARENA_BLOCK_SIZE ? size : ARENA_BLOCK_SIZE;
    auto *block = static_cast<ArenaBlock *>(g_malloc(sizeof(ArenaBlock) + capacity));
    block->next = arena->blocks;
    block->capacity = capacity;
    arena->blocks = block;
    arena_use_block(arena, block);
  }
  void *memory = arena->cursor;
  arena->cursor += size;
  return memory;
}

gchar *
arena_strdup(xmlnode_arena *arena, const gchar *text)
{
  size_t length = strlen(text) + 1;
  return static_cast<gchar *>(memcpy(arena_alloc(arena, length), text, length));
}

xmlnode *
node_new(xmlnode_arena *arena, const gchar *name)
{
  auto *node = static_cast<xmlnode *>(arena_alloc(arena, sizeof(xmlnode)));
  // Arena memory is not cleared and may hold bytes of an earlier tree, so the links must be zeroed
  // here.
  memset(node, 0, sizeof *node);
  node->name = arena_strdup(arena, name);
  node->arena = arena;
  return node;
}

// The node after NODE in a pre-order walk of TOP's subtree, or NULL.
xmlnode *
walk_next(xmlnode *node, const xmlnode *top)
{
  if (node->children != nullptr)
    return node->children;
  // Climbs until an ancestor has a next sibling. The test against top comes first, so siblings of
  // top are not visited. For top with children A and C, and B under A, the order is top, A, B, C.
  for (; node != top; node = node->parent)
    if (node->next != nullptr)
      return node->next;
  return nullptr;
}

}  // namespace

xmlnode *
xmlnode_new(const gchar *name)
{
  return node_new(arena_new(), name);
}

xmlnode *
xmlnode_add_child(xmlnode *parent, const gchar *name)
{
  xmlnode *child = node_new(parent->arena, name);
  child->parent = parent;
  // last_child lets a child be appended without walking its siblings.
  if (parent->last_child != nullptr)
    parent->last_child->next = child;
  else
    parent->children = child;
  parent->last_child = child;
  return child;
}

void
xmlnode_free_tree(xmlnode *root)
{
  if (root == nullptr)
    return;
  // Every node shares the root's arena, so all nodes, attributes and strings of the tree go at
  // once.
  arena_free(root->arena);
}

void
xmlnode_iterate_depth(xmlnode *root, xmlnode_visitor visitor, gpointer user_data)
{
  // The next node is found after the visitor returns, so children it adds to the current node are
  // visited too. It must not free the tree.
  for (xmlnode *node = root; node != nullptr; node = walk_next(node, root))
    visitor(node, user_data);
}

GList *
xmlnode_find_tags(xmlnode *root, const gchar *tag_name)
{
  GList *found = nullptr;
  for (xmlnode *node = root; node != nullptr; node = walk_next(node, root))
    if (strcmp(node->name, tag_name) == 0)
      found = g_list_prepend(found, node);
  // Prepending and reversing once gives document order without walking the list for each match.
  // The caller frees the list, but the nodes remain the tree's.
  return g_list_reverse(found);
}

xmlnode *
xmlnode_find_tag_with_attribute(xmlnode *start, const gchar *tag_name,
                                const gchar *attribute_name, const gchar *attribute_value)
{
  // The start node is tested as well, and the first match in document order wins.
  for (xmlnode *node = start; node != nullptr; node = walk_next(node, start)) {
    if (strcmp(node->name, tag_name) != 0)
      continue;
    const gchar *value = xmlnode_get_attribute_value(node, attribute_name);
    if (value != nullptr && strcmp(value, attribute_value) == 0)
      return node;
  }
  return nullptr;
}

xmlnode_attribute *
xmlnode_get_attribute(const xmlnode *node, const gchar *name)
{
  if (node == nullptr)
    return nullptr;
  for (xmlnode_attribute *attribute = node->attributes; attribute != nullptr;
       attribute = attribute->next)
    if (strcmp(attribute->name, name) == 0)
      return attribute;
  return nullptr;
}

const gchar *
xmlnode_get_attribute_value(const xmlnode *node, const gchar *name)
{
  const xmlnode_attribute *attribute = xmlnode_get_attribute(node, name);
  // The string belongs to the tree. NULL means that the node is NULL or the attribute is absent;
  // an empty value is returned as an empty string.
  return attribute != nullptr ? attribute->value : nullptr;
}

// The record's memory stays with the tree until the tree is freed.
void
xmlnode_remove_attribute(xmlnode *node, const gchar *name)
{
  xmlnode_attribute *previous = nullptr;
  for (xmlnode_attribute *attribute = node->attributes; attribute != nullptr;
       attribute = attribute->next) {
    if (strcmp(attribute->name, name) != 0) {
      previous = attribute;
      continue;
    }
    // The loop goes on after a match, so every attribute of that name is unlinked. previous stays
    // on the last one kept, which also holds for two matches in a row.
    if (previous != nullptr)
      previous->next = attribute->next;
    else
      node->attributes = attribute->next;
    if (node->last_attribute == attribute)
      node->last_attribute = previous;
  }
}

void
xmlnode_add_attribute(xmlnode *node, const gchar *name, const gchar *value)
{
  // Taken from the node's own arena and given copies of both strings, so the caller keeps its own.
  // An existing attribute of the same name is not replaced, and lookups return the earlier one.
  auto *attribute =
      static_cast<xmlnode_attribute *>(arena_alloc(node->arena, sizeof(xmlnode_attribute)));
  attribute->name = arena_strdup(node->arena, name);
  attribute->value = arena_strdup(node->arena, value);
  attribute->next = nullptr;
  if (node->last_attribute != nullptr)
    node->last_attribute->next = attribute;
  else
    node->attributes = attribute;
  node->last_attribute = attribute;
}
