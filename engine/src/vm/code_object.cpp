#include "engine/src/vm/code_object.hpp"

#include <fmt/format.h>

#include "engine/src/core/siphash.hpp"

namespace ombrel {

CodeObject::CodeObject(const CodeObject& o)
    : bytecode(o.bytecode),
      constants(o.constants),
      names(o.names),
      varnames(o.varnames),
      defaults(o.defaults),
      name(o.name),
      freevars(o.freevars),
      line_table(o.line_table),
      patterns(o.patterns),
      slotmap(o.slotmap),
      nlocals(o.nlocals),
      nargs(o.nargs),
      complexity(o.complexity),
      body_ir(o.body_ir),
      vararg_idx(o.vararg_idx),
      is_pure(o.is_pure) {
  for (Value v : constants) v.incref();
  for (Value v : defaults) v.incref();
}

CodeObject::~CodeObject() {
  for (Value v : constants) v.decref();
  for (Value v : defaults) v.decref();
}

namespace {

struct Fnv1a {
  uint64_t h = 0xcbf29ce484222325;
  void byte(uint8_t b) {
    h ^= b;
    h *= 0x100000001b3;
  }
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) byte(uint8_t(v >> (8 * i)));
  }
};

}  // namespace

uint64_t CodeObject::code_hash() const {
  return code_hash_cell.get([this] {
    Fnv1a f;
    for (const bytecode::Instruction& ins : bytecode) {
      f.byte(uint8_t(ins.op));
      f.le(ins.arg, 4);
    }
    for (Value v : constants) f.le(v.bits(), 8);
    for (const std::string& n : names) {
      for (char c : n) f.byte(uint8_t(c));
      f.byte(0);
    }
    return f.h;
  });
}

std::string CodeObject::fingerprint() const {
  std::string bytes;
  bytes.reserve(bytecode.size() * 5 + name.size() + 9);
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(char(uint8_t(v >> (8 * i))));
  };
  for (const bytecode::Instruction& ins : bytecode) {
    bytes.push_back(char(uint8_t(ins.op)));
    le(ins.arg, 4);
  }
  bytes += name;
  bytes.push_back('\xff');
  le(nargs, 8);
  return fmt::format("fn_{:016x}", siphash13_zero_key(bytes));
}

}  // namespace ombrel
