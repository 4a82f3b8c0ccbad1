// External scanner of the `_newline` token: the only place where a line end
// is significant. Everywhere the scanner declines, the generated lexer skips
// the line end as whitespace.
//
// A line end ends a statement unless the next line continues the one before:
// a line that begins with "." continues a member chain, and one that begins
// with "else", "elif", "except" or "finally" continues an if or try. The
// scanner keeps no state between calls.

#include <stdbool.h>
#include <stdint.h>

#include "tree_sitter/parser.h"

enum TokenType { NEWLINE };

// Lookahead past a line end is bounded so that a scan never reads an
// unbounded run of indentation.
enum { MAX_INDENT_LOOKAHEAD = 50 };

// The longest continuation word is "finally"; a word longer than this cannot
// be one of them, so only that many characters need to be kept.
enum { MAX_CONTINUATION_WORD = 7 };

static bool is_blank(int32_t c) { return c == ' ' || c == '\t'; }

static bool is_word_char(int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static bool is_continuation_word(const char *word, unsigned length) {
  static const char *const words[] = {"else", "elif", "except", "finally"};
  for (unsigned i = 0; i < sizeof words / sizeof words[0]; i++) {
    const char *w = words[i];
    unsigned j = 0;
    while (j < length && w[j] == word[j]) j++;
    if (j == length && w[j] == '\0') return true;
  }
  return false;
}

void *tree_sitter_ombrel_external_scanner_create(void) { return NULL; }

void tree_sitter_ombrel_external_scanner_destroy(void *payload) { (void)payload; }

unsigned tree_sitter_ombrel_external_scanner_serialize(void *payload, char *buffer) {
  (void)payload;
  (void)buffer;
  return 0;
}

void tree_sitter_ombrel_external_scanner_deserialize(void *payload, const char *buffer,
                                                      unsigned length) {
  (void)payload;
  (void)buffer;
  (void)length;
}

bool tree_sitter_ombrel_external_scanner_scan(void *payload, TSLexer *lexer,
                                              const bool *valid_symbols) {
  (void)payload;
  if (!valid_symbols[NEWLINE]) return false;

  while (is_blank(lexer->lookahead)) lexer->advance(lexer, true);
  if (lexer->lookahead != '\n' && lexer->lookahead != '\r') return false;

  // One line end: "\n", "\r", "\r\n", or "\n\n" (so a single empty line
  // between "}" and "else" still continues the if).
  lexer->advance(lexer, false);
  if (lexer->lookahead == '\n') lexer->advance(lexer, false);
  lexer->mark_end(lexer);
  lexer->result_symbol = NEWLINE;

  // Everything below is lookahead only; the token already ends here.
  unsigned indent = 0;
  while (is_blank(lexer->lookahead)) {
    if (indent == MAX_INDENT_LOOKAHEAD) return true;
    lexer->advance(lexer, false);
    indent++;
  }

  if (lexer->lookahead == '.') return false;

  if (is_word_char(lexer->lookahead)) {
    char word[MAX_CONTINUATION_WORD];
    unsigned length = 0;
    while (is_word_char(lexer->lookahead)) {
      if (length == MAX_CONTINUATION_WORD) return true;
      word[length++] = (char)lexer->lookahead;
      lexer->advance(lexer, false);
    }
    return !is_continuation_word(word, length);
  }

  return true;
}
