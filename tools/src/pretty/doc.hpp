// The formatter's document: an arena of layout instructions (texts, possible
// line breaks, indentation, groups, fills) built by the converters and laid
// out by the printer against a line length.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::pretty {

using DocId = std::uint32_t;

enum class DocKind : std::uint8_t { Nil, Text, Line, HardLine, Nest, Group, Concat, IfBreak, Verbatim, LineMark, Choice };

// A plain record of 24 bytes (a document has about two per byte of source,
// so its size is most of the formatter's memory). Texts are spans into the
// source or into static storage; they are never copied, so a document is
// cheap to build and to drop.
struct DocNode {
  DocKind kind = DocKind::Nil;
  std::uint8_t nparts = 0;  // Choice: 1 or 3
  // Children: Nest/Group/LineMark a; Concat a, b; IfBreak a flat, b broken;
  // Choice a, b, c. Text, Verbatim: a the length. Nest: b the indent.
  DocId a = 0, b = 0, c = 0;
  std::uint64_t word = 0;  // Text, Verbatim: the text's address; LineMark: the row

  std::string_view text() const { return {reinterpret_cast<const char*>(word), a}; }
  std::int32_t indent() const { return std::bit_cast<std::int32_t>(b); }
  std::uint64_t line() const { return word; }
};
static_assert(sizeof(DocNode) == 24);

// A byte range of the source that lies inside a string literal spanning
// lines: line feeds inside it belong to the literal's value.
struct SourceSpan {
  std::uint64_t start, end;
};

class Doc {
 public:
  DocId add(const DocNode& n) {
    std::size_t chunk = size_ >> CHUNK_BITS;
    if (chunk == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<DocNode[]>(CHUNK));
    chunks_[chunk][size_ & CHUNK_MASK] = n;
    return static_cast<DocId>(size_++);
  }
  // Drops every node and string span, keeping the first chunk for the nodes
  // of the next document built in it.
  void clear() {
    if (chunks_.size() > 1) chunks_.resize(1);
    size_ = 0;
    string_spans.clear();
  }
  const DocNode& operator[](DocId id) const { return chunks_[id >> CHUNK_BITS][id & CHUNK_MASK]; }
  std::size_t size() const { return size_; }

  DocId nil() { return add({}); }
  DocId text(std::string_view s) { return add(text_node(DocKind::Text, s)); }
  DocId verbatim(std::string_view s) { return add(text_node(DocKind::Verbatim, s)); }
  DocId line() { return add({.kind = DocKind::Line}); }
  DocId hard_line() { return add({.kind = DocKind::HardLine}); }
  DocId nest(std::int32_t indent, DocId child) {
    return add({.kind = DocKind::Nest, .a = child, .b = std::bit_cast<DocId>(indent)});
  }
  DocId group(DocId child) { return add({.kind = DocKind::Group, .a = child}); }
  DocId concat(DocId l, DocId r) { return add({.kind = DocKind::Concat, .a = l, .b = r}); }
  DocId if_break(DocId flat, DocId broken) { return add({.kind = DocKind::IfBreak, .a = flat, .b = broken}); }
  DocId line_mark(DocId child, std::uint64_t row) { return add({.kind = DocKind::LineMark, .a = child, .word = row}); }

  // Nil for none, the part itself for one, else the left-nested Concat chain.
  DocId concat_all(std::span<const DocId> parts);
  // A fill of contents and separators (odd length), at most three parts per node.
  DocId choice_of(std::span<const DocId> parts);
  // choice_of(c1, IfBreak(flat, "," · tail), c2, ...), Nil for no content.
  DocId separated_choice(std::span<const DocId> contents, DocId flat_sep, DocId break_tail);

  // Where the source is, so that line feeds of verbatim texts can be told
  // apart: inside a string literal they belong to its value.
  std::string_view source;
  std::vector<SourceSpan> string_spans;  // disjoint, sorted by start once converting is done

 private:
  static DocNode text_node(DocKind kind, std::string_view s) {
    return {.kind = kind, .a = static_cast<DocId>(s.size()), .word = reinterpret_cast<std::uintptr_t>(s.data())};
  }

  // Fixed chunks, not one growing vector: no copy of the whole document (and
  // no second, larger block beside it) each time it doubles.
  static constexpr unsigned CHUNK_BITS = 15;
  static constexpr std::size_t CHUNK = std::size_t{1} << CHUNK_BITS, CHUNK_MASK = CHUNK - 1;
  std::vector<std::unique_ptr<DocNode[]>> chunks_;
  std::size_t size_ = 0;
};

struct Fit {
  bool fits;
  std::uint64_t width;
};

// Measures `id` printed flat against `remaining` bytes; stops at the first
// HardLine or as soon as the width exceeds the room.
Fit fits(const Doc& doc, DocId id, std::uint64_t remaining);
Fit fits(const Doc& doc, DocId id, std::uint64_t remaining, std::vector<DocId>& scratch);

// Flags of one output line.
enum LineFlag : std::uint8_t {
  STARTS_IN_STRING = 1,  // the line continues a string literal of an earlier line
  ENDS_IN_STRING = 2,    // the line feed that ends it belongs to a string literal
};

struct Layout {
  std::string text;
  std::vector<std::uint64_t> line_marks;  // one per output line: the source row it is paired with
  std::vector<std::uint8_t> line_flags;   // one per output line
};

Layout layout(const Doc& doc, DocId root, std::uint64_t line_length);

// Lays out documents one after the other, each from where the last one
// ended, as one Concat of them would be: a long text's statements are laid
// out a run at a time, each run's document dropped before the next is built.
class LayoutStream {
 public:
  explicit LayoutStream(std::uint64_t line_length);
  ~LayoutStream();
  LayoutStream(const LayoutStream&) = delete;
  LayoutStream& operator=(const LayoutStream&) = delete;

  void append(const Doc& doc, DocId root);
  Layout finish();

 private:
  class Printer;
  std::unique_ptr<Printer> printer_;
};

}  // namespace ombrel::pretty
