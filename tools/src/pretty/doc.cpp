/*
 * Builds fills and concat chains, and turns a finished document into text, recording a source row
 * and flags for each output line. Layout walks an explicit stack, so deep nesting costs heap
 * rather than call stack. Where a group or a fill separator may go either way, fits measures it
 * flat against the room left on the line, and the answer becomes the mode pushed with the child.
 * Column, row mark and output outlive each append, so successive documents join up; finish moves
 * the result out and must come last.
 */
#include "tools/src/pretty/doc.hpp"

#include <algorithm>
#include <limits>

namespace ombrel::pretty {

DocId Doc::concat_all(std::span<const DocId> parts) {
  if (parts.empty()) return nil();
  DocId acc = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) acc = concat(acc, parts[i]);
  return acc;
}

// The count must be odd, with a content at both ends. Seven parts p0 to p6 become Choice(p0, p1,
// Choice(p2, p3, Choice(p4, p5, p6))), so each node holds a content, the separator after it and
// the rest.
DocId Doc::choice_of(std::span<const DocId> parts) {
  if (parts.size() <= 3) {
    DocNode n{.kind = DocKind::Choice, .nparts = static_cast<std::uint8_t>(parts.size())};
    if (parts.size() > 0) n.a = parts[0];
    if (parts.size() > 1) n.b = parts[1];
    if (parts.size() > 2) n.c = parts[2];
    return add(n);
  }
  // Built from the end so that no recursion is needed: the rest of every
  // node is the node built before it.
  std::size_t last = parts.size() - 3;
  DocId rest = add({.kind = DocKind::Choice, .nparts = 3, .a = parts[last], .b = parts[last + 1], .c = parts[last + 2]});
  for (std::size_t i = last; i >= 2; i -= 2)
    rest = add({.kind = DocKind::Choice, .nparts = 3, .a = parts[i - 2], .b = parts[i - 1], .c = rest});
  return rest;
}

DocId Doc::separated_choice(std::span<const DocId> contents, DocId flat_sep, DocId break_tail) {
  if (contents.empty()) return nil();
  std::vector<DocId> parts;
  parts.reserve(contents.size() * 2);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // The printer picks the mode of each separator on its own: flat gives flat_sep, broken gives
    // the comma followed by break_tail.
    if (i > 0) parts.push_back(if_break(flat_sep, concat(text(","), break_tail)));
    parts.push_back(contents[i]);
  }
  return choice_of(parts);
}

Fit fits(const Doc& doc, DocId id, std::uint64_t remaining) {
  std::vector<DocId> stack;
  return fits(doc, id, remaining, stack);
}

Fit fits(const Doc& doc, DocId id, std::uint64_t remaining, std::vector<DocId>& stack) {
  // An earlier call may have returned with ids still on the stack.
  stack.clear();
  stack.push_back(id);
  std::uint64_t width = 0;
  while (!stack.empty() && width <= remaining) {
    const DocNode& n = doc[stack.back()];
    stack.pop_back();
    switch (n.kind) {
      case DocKind::Nil:
        break;
      case DocKind::Text:
        width += n.a;
        break;
      case DocKind::Line:
        width += 1;
        break;
      case DocKind::HardLine:
        return {false, width};
      case DocKind::Nest:
      case DocKind::Group:
      case DocKind::LineMark:
        stack.push_back(n.a);
        break;
      case DocKind::IfBreak:
        stack.push_back(n.a);
        break;
      case DocKind::Concat:
        // The right child goes in first so that the left one is popped first; widths must add up
        // in print order because a verbatim text can reset them.
        stack.push_back(n.b);
        stack.push_back(n.a);
        break;
      case DocKind::Choice:
        if (n.nparts > 2) stack.push_back(n.c);
        if (n.nparts > 1) stack.push_back(n.b);
        if (n.nparts > 0) stack.push_back(n.a);
        break;
      case DocKind::Verbatim: {
        // After a line feed only the last line counts: "ab\ncde" sets the width to 3, whatever was
        // measured before it.
        std::string_view t = n.text();
        std::size_t nl = t.rfind('\n');
        if (nl == std::string_view::npos)
          width += t.size();
        else
          width = t.size() - nl - 1;
        break;
      }
    }
  }
  if (!stack.empty()) return {false, width};
  return {width <= remaining, width};
}

namespace {

// Flat prints Line as a space and takes the first child of IfBreak; HardLine breaks in both modes.
enum class Mode : std::uint8_t { Break, Flat };

struct Work {
  std::uint32_t indent;
  DocId node;
  Mode mode;
};

// Stops at 0 where the unsigned subtraction would wrap: with a length of 80, column 85 leaves no
// room.
std::uint64_t room(std::uint64_t line_length, std::uint64_t column) {
  return column > line_length ? 0 : line_length - column;
}

}  // namespace

class LayoutStream::Printer {
 public:
  explicit Printer(std::uint64_t line_length) : line_length_(line_length) {
    // The first line has no line feed before it, so its entries are made here; later ones are
    // added with each line feed, which keeps both vectors at one entry per output line.
    out_.line_marks.push_back(0);
    out_.line_flags.push_back(0);
  }

  void run(const Doc& doc, DocId root) {
    doc_ = &doc;
    stack_.push_back({0, root, Mode::Break});
    while (!stack_.empty()) {
      // A copy, since step pushes onto the stack and may move its storage.
      Work w = stack_.back();
      stack_.pop_back();
      step(w);
    }
    doc_ = nullptr;
  }

  Layout take() { return std::move(out_); }

 private:
  void step(const Work& w) {
    const DocNode& n = (*doc_)[w.node];
    switch (n.kind) {
      case DocKind::Nil:
        break;
      case DocKind::Text:
        out_.text.append(n.text());
        column_ += n.a;
        break;
      case DocKind::Line:
        if (w.mode == Mode::Break) {
          line_break(w.indent);
        } else {
          out_.text.push_back(' ');
          column_ += 1;
        }
        break;
      case DocKind::HardLine:
        line_break(w.indent);
        break;
      case DocKind::Nest: {
        // Summed in 64 bits and clamped, so a negative nest stops at column 0: indent 4 with -8
        // gives 0.
        std::int64_t sum = static_cast<std::int64_t>(w.indent) + n.indent();
        sum = std::clamp<std::int64_t>(sum, 0, std::numeric_limits<std::int32_t>::max());
        stack_.push_back({static_cast<std::uint32_t>(sum), n.a, w.mode});
        break;
      }
      case DocKind::Group: {
        // Only the group's own content is measured; what follows it on the line has no say.
        bool flat = fits(*doc_, n.a, room(line_length_, column_), scratch_).fits;
        stack_.push_back({w.indent, n.a, flat ? Mode::Flat : Mode::Break});
        break;
      }
      case DocKind::Concat:
        stack_.push_back({w.indent, n.b, w.mode});
        stack_.push_back({w.indent, n.a, w.mode});
        break;
      case DocKind::IfBreak:
        stack_.push_back({w.indent, w.mode == Mode::Break ? n.b : n.a, w.mode});
        break;
      case DocKind::Verbatim:
        verbatim(n);
        break;
      case DocKind::LineMark:
        // Set before the child is printed, so a break inside the child already opens its line with
        // this row. The mark is not restored afterwards; it holds until the next LineMark.
        mark_ = n.line();
        stack_.push_back({w.indent, n.a, w.mode});
        break;
      case DocKind::Choice:
        choice(w, n);
        break;
    }
  }

  // Prints a content, its separator and the rest. The separator stays flat only if the content,
  // the separator and the next content all fit. With 10 bytes left, widths 4 and 2 leave 4, so a
  // next content of 4 stays on the line and one of 5 breaks the separator. A content holding a
  // HardLine never fits, so the separators on both sides of it break.
  void choice(const Work& w, const DocNode& n) {
    if (n.nparts == 1) {
      stack_.push_back({w.indent, n.a, Mode::Break});
      return;
    }
    if (n.nparts != 3) return;
    std::uint64_t remaining = room(line_length_, column_);
    bool flat = false;
    Fit f0 = fits(*doc_, n.a, remaining, scratch_);
    if (f0.fits) {
      std::uint64_t remaining1 = remaining > f0.width ? remaining - f0.width : 0;
      Fit f1 = fits(*doc_, n.b, remaining1, scratch_);
      if (f1.fits) {
        std::uint64_t remaining2 = remaining1 > f1.width ? remaining1 - f1.width : 0;
        // The rest of the fill is itself a Choice; going down to its first content keeps later
        // contents from forcing a break here.
        DocId next = n.c;
        while ((*doc_)[next].kind == DocKind::Choice && (*doc_)[next].nparts >= 1) next = (*doc_)[next].a;
        flat = fits(*doc_, next, remaining2, scratch_).fits;
      }
    }
    // Pushed in reverse print order. Contents get Break mode so that their own groups decide for
    // themselves once the column is known.
    stack_.push_back({w.indent, n.c, Mode::Break});
    stack_.push_back({w.indent, n.b, flat ? Mode::Flat : Mode::Break});
    stack_.push_back({w.indent, n.a, Mode::Break});
  }

  // Copies the text as written, adding no indentation after its line feeds, since spaces added
  // inside a string literal would change its value.
  void verbatim(const DocNode& n) {
    std::string_view t = n.text();
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = t.find('\n', start);
      std::string_view seg = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out_.text.append(seg);
      column_ += seg.size();
      if (nl == std::string_view::npos) break;
      // Works by address: the node's text must still point into the source, not at a copy of it.
      bool in_string = in_string_literal(t.data() + nl);
      // Must run before the next line's flags are pushed, while back() is still the line being
      // ended.
      if (in_string) out_.line_flags.back() |= ENDS_IN_STRING;
      out_.text.push_back('\n');
      out_.line_marks.push_back(mark_);
      out_.line_flags.push_back(in_string ? STARTS_IN_STRING : 0);
      column_ = 0;
      start = nl + 1;
    }
  }

  // Whether the line feed at `p` lies inside a string literal of the source.
  bool in_string_literal(const char* p) const {
    std::string_view src = doc_->source;
    if (p < src.data() || p >= src.data() + src.size()) return false;
    std::uint64_t off = static_cast<std::uint64_t>(p - src.data());
    const auto& spans = doc_->string_spans;
    // Finds the first span starting after the offset, then steps back to the one candidate. With
    // spans [10, 20) and [40, 50), offset 45 lands in the second, while 25 steps back to the first
    // and lies past its end. Needs string_spans sorted by start before layout.
    auto it = std::upper_bound(spans.begin(), spans.end(), off,
                               [](std::uint64_t o, const SourceSpan& s) { return o < s.start; });
    // The spans are disjoint (outermost literals only).
    if (it == spans.begin()) return false;
    --it;
    return off < it->end;
  }

  void line_break(std::uint32_t indent) {
    out_.text.push_back('\n');
    out_.text.append(indent, ' ');
    out_.line_marks.push_back(mark_);
    out_.line_flags.push_back(0);
    column_ = indent;
  }

  const Doc* doc_ = nullptr;
  std::uint64_t line_length_;
  Layout out_;
  std::vector<Work> stack_;
  std::vector<DocId> scratch_;
  // Counted in bytes, as the line length is, so a multi-byte character takes up several columns.
  std::uint64_t column_ = 0;
  std::uint64_t mark_ = 0;
};

LayoutStream::LayoutStream(std::uint64_t line_length) : printer_(std::make_unique<Printer>(line_length)) {}

// Defined here because unique_ptr needs the complete Printer to delete it, and the header only
// declares that class.
LayoutStream::~LayoutStream() = default;

void LayoutStream::append(const Doc& doc, DocId root) { printer_->run(doc, root); }

Layout LayoutStream::finish() { return printer_->take(); }

Layout layout(const Doc& doc, DocId root, std::uint64_t line_length) {
  LayoutStream stream(line_length);
  stream.append(doc, root);
  return stream.finish();
}

}  // namespace ombrel::pretty
