// Builds xmlnode trees with expat. No DTD is accepted, so no entity can be
// declared or fetched: only the predefined entities and character references
// are ever expanded.
#include "xmlnode_parse.h"

#include <cstring>
#include <expat.h>
#include <utility>

namespace {

// One parse's state, on the stack of xmlnode_parse_with_policy and reached by the callbacks
// through expat's user data. depth counts the open elements, so 0 after the last slice means that
// each one was closed.
struct ParseState {
  XML_Parser parser = nullptr;
  xmlnode_text_policy policy = XMLNODE_TEXT_IGNORED;
  xmlnode *root = nullptr;
  xmlnode *current = nullptr;
  int depth = 0;
  bool refused = false;
};

void
refuse(ParseState *state)
{
  // The flag is needed besides the stop, because expat may still deliver a callback or two after
  // XML_StopParser, such as the end of an empty element. XML_FALSE makes the stop final, so
  // XML_Parse reports an error and feed ends.
  state->refused = true;
  XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL
on_start_element(void *user_data, const XML_Char *name, const XML_Char **attributes)
{
  auto *state = static_cast<ParseState *>(user_data);
  if (state->refused)
    return;
  // Checked before the node is made: depth counts the open ancestors, so an element at level 256
  // sees 255 and passes, while one at level 257 sees 256 and is refused.
  if (state->depth >= XMLNODE_MAX_DEPTH) {
    refuse(state);
    return;
  }
  xmlnode *node = state->current != nullptr ? xmlnode_add_child(state->current, name)
                                            : (state->root = xmlnode_new(name));
  // Expat passes names and values in turn, ended by a null name.
  for (const XML_Char **attribute = attributes; attribute[0] != nullptr; attribute += 2)
    xmlnode_add_attribute(node, attribute[0], attribute[1]);
  state->current = node;
  state->depth++;
}

void XMLCALL
on_end_element(void *user_data, const XML_Char *)
{
  auto *state = static_cast<ParseState *>(user_data);
  if (state->refused || state->current == nullptr)
    return;
  state->current = state->current->parent;
  state->depth--;
}

bool
is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Expat may split one text over several calls and does not end it with a zero byte, so each piece
// is judged alone, by its length. An indent such as "\n  " passes; "\n x" is refused at index 2.
void XMLCALL
on_character_data(void *user_data, const XML_Char *text, int length)
{
  auto *state = static_cast<ParseState *>(user_data);
  if (state->policy != XMLNODE_TEXT_BLANK)
    return;
  for (int i = 0; i < length; i++)
    if (!is_blank(text[i])) {
      refuse(state);
      return;
    }
}

void XMLCALL
on_doctype(void *user_data, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
  // Expat calls this before it reads the internal subset, so the parse stops ahead of any
  // declaration there. Even a bare DOCTYPE without declarations is refused.
  refuse(static_cast<ParseState *>(user_data));
}

void XMLCALL
on_entity_declaration(void *user_data, const XML_Char *, int, const XML_Char *, int,
                      const XML_Char *, const XML_Char *, const XML_Char *, const XML_Char *)
{
  refuse(static_cast<ParseState *>(user_data));
}

// One parser is kept between documents: creating one costs more than
// parsing a small condition document.
G_LOCK_DEFINE_STATIC(spare_parser);
// Holds at most one idle parser, and null while that one is in use; touch it only under the lock.
XML_Parser spare_parser = nullptr;

// Keeps hash flooding out without asking the kernel for a salt per document.
unsigned long
process_hash_salt(void)
{
  static const unsigned long salt = static_cast<unsigned long>(
      (static_cast<guint64>(g_random_int()) << 32) | g_random_int());
  return salt;
}

XML_Parser
take_parser(void)
{
  G_LOCK(spare_parser);
  // Emptying the slot makes the caller the sole owner: a second thread arriving now finds null and
  // creates its own parser.
  XML_Parser parser = spare_parser;
  spare_parser = nullptr;
  G_UNLOCK(spare_parser);
  // The reset also clears the handlers and the user data, which still points at the finished
  // parse's ParseState.
  if (parser != nullptr && !XML_ParserReset(parser, nullptr)) {
    XML_ParserFree(parser);
    parser = nullptr;
  }
  if (parser == nullptr)
    parser = XML_ParserCreate(nullptr);
  // A reset drops the salt too, so it is set for reused and new parsers alike, before any parsing.
  if (parser != nullptr)
    XML_SetHashSalt(parser, process_hash_salt());
  return parser;
}

void
give_back_parser(XML_Parser parser)
{
  G_LOCK(spare_parser);
  // The swap leaves parser null when the slot was free. If two threads return one each, the first
  // is kept and the second is freed below, outside the lock.
  if (spare_parser == nullptr)
    std::swap(spare_parser, parser);
  G_UNLOCK(spare_parser);
  if (parser != nullptr)
    XML_ParserFree(parser);
}

// XML_Parse takes an int length: feed long texts in slices.
bool
feed(XML_Parser parser, const gchar *text, size_t length)
{
  constexpr size_t SLICE = 1 << 20;
  do {
    size_t slice = length < SLICE ? length : SLICE;
    // A text of 2.5 MiB goes as 1, 1 and 0.5 MiB, with only the third marked last. An empty text
    // still gets one final call, in which expat reports the missing root element.
    bool last = slice == length;
    if (XML_Parse(parser, text, (int) slice, last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
      return false;
    text += slice;
    length -= slice;
  } while (length > 0);
  return true;
}

}  // namespace

xmlnode *
xmlnode_parse_with_policy(const gchar *text, xmlnode_text_policy policy)
{
  if (text == nullptr)
    return nullptr;
  XML_Parser parser = take_parser();
  if (parser == nullptr)
    return nullptr;
  ParseState state;
  state.parser = parser;
  state.policy = policy;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, on_start_element, on_end_element);
  if (policy == XMLNODE_TEXT_BLANK)
    XML_SetCharacterDataHandler(parser, on_character_data);
  XML_SetStartDoctypeDeclHandler(parser, on_doctype);
  XML_SetEntityDeclHandler(parser, on_entity_declaration);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  bool parsed = feed(parser, text, strlen(text));
  // Given back after a failed parse as well, since take_parser resets it before the next use.
  give_back_parser(parser);
  // A failed parse can leave a partial tree, which is freed here; the root may also still be null.
  if (!parsed || state.refused || state.root == nullptr || state.depth != 0) {
    xmlnode_free_tree(state.root);
    return nullptr;
  }
  return state.root;
}

xmlnode *
xmlnode_parse_string(const gchar *text)
{
  return xmlnode_parse_with_policy(text, XMLNODE_TEXT_IGNORED);
}
