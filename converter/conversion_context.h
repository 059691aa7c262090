// What a run hands down to the conversion of each entry: the tree, and the
// device parameter store, read once in the run when a parameter is first
// wanted (or its absence), with each parameter looked up once.
#pragma once

#include <glib.h>
#include <map>
#include <optional>
#include <string>

class cueplan_tree;

class conversion_context {
 public:
  // A run's: the store below TREE's root directory, the device's own on a
  // device.
  explicit conversion_context(const cueplan_tree &tree);
  // STORE_TEXT as the store, or no store at all: a store that a test or a
  // fuzzer gives.
  explicit conversion_context(std::optional<std::string> store_text);
  conversion_context(const conversion_context &) = delete;
  conversion_context &operator=(const conversion_context &) = delete;

  // The run's tree; nullptr for a context made from a store's text.
  const cueplan_tree *tree() const { return tree_; }
  // The store's text, or nullptr when there is none.
  const std::string *store() const;
  // The value of parameter NAME as first found in this run (nullopt: it
  // could not be read); LOOK_UP finds it in the store.
  template <typename LookUp>
  const std::optional<std::string> &parameter(const gchar *name, LookUp look_up) const
  {
    auto found = parameters_.find(name);
    if (found == parameters_.end())
      found = parameters_.emplace(name, look_up(name)).first;
    return found->second;
  }

 private:
  const cueplan_tree *tree_ = nullptr;
  mutable bool store_read_ = false;
  mutable std::optional<std::string> store_;
  mutable std::map<std::string, std::optional<std::string>, std::less<>> parameters_;
};
