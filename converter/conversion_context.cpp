#include "conversion_context.h"

#include "cli_params.h"
#include "tree/tree.h"

conversion_context::conversion_context(const cueplan_tree &tree) : tree_(&tree) {}

conversion_context::conversion_context(std::optional<std::string> store_text)
    : store_read_(true), store_(std::move(store_text))
{
}

const std::string *
conversion_context::store() const
{
  if (!store_read_) {
    store_read_ = true;
    // Read as confined to the tree's root as the tree is to itself, with the
    // same bounds: under --root, the root is as untrusted as the tree.
    g_autoptr(GString) text = g_string_new(nullptr);
    const char *below_root = &CLI_PARAMS_STORE[1];  // the path without its leading "/"
    if (tree_read_below_root(*tree_, below_root, text, nullptr))
      store_.emplace(text->str, text->len);
  }
  return store_ ? &*store_ : nullptr;
}
