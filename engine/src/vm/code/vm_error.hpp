#pragma once
// Errors and control signals of the main virtual machine.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/binding/py.hpp"
#include "engine/src/value/value.hpp"
#include "engine/src/vm/code/error_place.hpp"
#include "vm/src/value/exception_kind.hpp"
#include "vm/src/value/pure_vm_error.hpp"
#include "vm/src/value/vm_error_kind.hpp"

namespace ombrel {

// The message of an error made from a Python exception, kept as the Python
// str it came as until something reads it: most caught errors are never
// asked for their message, or are asked for it as a Python str again. Only
// exact ASCII strs are kept, whose text reads without the interpreter lock;
// a copy takes the text itself, so that copying needs no lock either.
class UnreadText {
 public:
  UnreadText() = default;
  // Takes over `ascii`, an exact str whose characters are all ASCII.
  explicit UnreadText(PyObject* ascii) : str_(py::Owned::steal(ascii)) {}
  UnreadText(const UnreadText& o) : text_(o ? std::make_unique<const std::string>(o.view()) : nullptr) {}
  UnreadText(UnreadText&&) noexcept = default;
  UnreadText& operator=(const UnreadText& o) {
    if (this != &o) *this = UnreadText(o);
    return *this;
  }
  UnreadText& operator=(UnreadText&&) noexcept = default;

  explicit operator bool() const { return str_ || text_; }
  std::string_view view() const {
    if (!str_) return text_ ? std::string_view(*text_) : std::string_view();
    return {static_cast<const char*>(PyUnicode_DATA(str_.get())), size_t(PyUnicode_GET_LENGTH(str_.get()))};
  }
  // The str itself, borrowed; null once only the text is held.
  PyObject* object() const { return str_.get(); }

 private:
  py::Owned str_;
  std::unique_ptr<const std::string> text_;
};

// The type a raised struct record names, shared by every record of it: its
// name and its ancestry (the name first, ending with "Exception").
struct RaisedType {
  std::string name;
  std::vector<std::string> mro;
};

// A UserException's record, kept on the heap: most errors have none, and
// every error moves a few times on its way to the handler that catches it.
// Reads as an empty record when there is none. A raised struct's record is
// held in parts until something reads it whole: its type, shared, and its
// message as the exact ASCII str it was raised with; a handler testing the
// ancestry and binding the message reads the parts, and nothing is copied.
class BoxedExceptionInfo {
 public:
  BoxedExceptionInfo() = default;
  BoxedExceptionInfo(ExceptionInfo info) : p_(std::make_unique<ExceptionInfo>(std::move(info))) {}
  BoxedExceptionInfo(std::shared_ptr<const RaisedType> type, UnreadText message)
      : type_(std::move(type)), message_(std::move(message)) {}
  BoxedExceptionInfo(const BoxedExceptionInfo& o)
      : p_(o.p_ ? std::make_unique<ExceptionInfo>(*o.p_) : nullptr), type_(o.type_), message_(o.message_) {}
  BoxedExceptionInfo(BoxedExceptionInfo&&) noexcept = default;
  BoxedExceptionInfo& operator=(const BoxedExceptionInfo& o) {
    if (this != &o) *this = BoxedExceptionInfo(o);
    return *this;
  }
  BoxedExceptionInfo& operator=(BoxedExceptionInfo&&) noexcept = default;
  const ExceptionInfo& operator*() const {
    if (!p_ && type_) [[unlikely]]
      make_whole();
    return p_ ? *p_ : empty();
  }
  const ExceptionInfo* operator->() const { return &**this; }
  // The ancestry, read from the parts while they are all there is.
  const std::vector<std::string>& mro() const { return type_ && !p_ ? type_->mro : (**this).mro; }
  // The message as the str it was raised with (borrowed), while only the
  // parts are held; null otherwise.
  PyObject* message_object() const { return p_ ? nullptr : message_.object(); }

 private:
  static const ExceptionInfo& empty();
  void make_whole() const;
  mutable std::unique_ptr<ExceptionInfo> p_;
  std::shared_ptr<const RaisedType> type_;
  UnreadText message_;
};

struct VmError {
  using Kind = VmErrorKind;

  Kind kind;
  std::string message;      // NameError .. MemoryLimitExceeded
  BoxedExceptionInfo exception;  // UserException
  int32_t exit_code = 0;    // Exit
  Value value;              // Return
  // Where a catchable error arose, once a run it left has recorded it: an
  // outer run that the error reaches through Python puts its own places
  // before these.
  ErrorPlaces places = {};
  // `places` are the whole places of the running VM's own run, taken when
  // a handler of that run caught the error: raised again (a bare `raise`,
  // the end of a `finally`, an `except` no clause matched), it keeps them.
  bool places_arose = false;
  // Set, with `message` empty, for an error of a builtin kind made from a
  // Python exception whose message nothing has read yet: `text` reads it.
  UnreadText unread = {};

  // The message of NameError .. MemoryLimitExceeded, read or not.
  std::string_view text() const { return unread ? unread.view() : std::string_view(message); }

  static VmError simple(Kind k) { return {k, {}, {}, 0, {}, {}, false}; }
  static VmError with_message(Kind k, std::string m) { return {k, std::move(m), {}, 0, {}, {}, false}; }
  static VmError user(ExceptionInfo info) { return {Kind::UserException, {}, std::move(info), 0, {}, {}, false}; }
  static VmError exit(int32_t code) { return {Kind::Exit, {}, {}, code, {}, {}, false}; }
  static VmError returning(Value v) { return {Kind::Return, {}, {}, 0, v, {}, false}; }
  // The one road from the pure value model's errors into the VM's: the same
  // variant with its payload (the bare name of a NameError stays bare); the
  // higher-order builtins' own signal, should one escape, is a RuntimeError
  // with its display text.
  static VmError from_pure(const PureVmError& error);

  // The variant's name, with its payload in parentheses: `NameError("x")`,
  // `Exit(2)`, `Return(5)`. Finally handlers surface it as a RuntimeError.
  std::string debug() const;
  // The display text: the message of a RuntimeError raised for the error and
  // the text the pipeline shows with its source snippet.
  std::string fmt() const;
  // The kind and the message a report of the error shows as "{kind}:
  // {message}": the kind is the name `except` catches it by (MemoryError for
  // MemoryLimitExceeded; RuntimeError, whose display is its message alone,
  // for the signals and faults that reach no handler), the message the rest
  // of the display text.
  std::pair<std::string, std::string> report_head() const;
  // RuntimeError carrying the Python-error display of `error`.
  static VmError runtime_from_display(PyError error) {
    return with_message(Kind::RuntimeError, error.display());
  }
};

// Names the item of an ND operation (`form` "~>" or "~~", `index` from 0)
// that a catchable error came out of.
void name_nd_item(VmError& e, std::string_view form, size_t index);

}  // namespace ombrel
