#pragma once
// The tables a running VM makes current on its thread. Conversions between
// values and Python objects read them and cope with any being absent.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vm/src/value/enum_registry.hpp"
#include "vm/src/value/symbol_table.hpp"

namespace ombrel {

class StructRegistry;
class FunctionTable;

struct ThreadTables {
  SymbolTable* symbols = nullptr;
  EnumRegistry* enums = nullptr;
  StructRegistry* structs = nullptr;
  FunctionTable* functions = nullptr;
};

inline thread_local ThreadTables t_current_tables;

inline ThreadTables& current_tables() { return t_current_tables; }

// Installs a VM's tables for the length of a run. On exit the symbol table
// and enum registry that were current before come back; the struct registry
// and function table stay, so that a run's result can still be converted.
class RunTables {
 public:
  explicit RunTables(const ThreadTables& tables) : saved_(t_current_tables) { t_current_tables = tables; }
  ~RunTables() {
    t_current_tables.symbols = saved_.symbols;
    t_current_tables.enums = saved_.enums;
  }
  RunTables(const RunTables&) = delete;
  RunTables& operator=(const RunTables&) = delete;

 private:
  ThreadTables saved_;
};

// The symbol of "{enum}.{variant}" on this thread, registering a new enum
// with that one variant when the enum is unknown. None without a current
// symbol table or enum registry.
std::optional<uint32_t> intern_enum_variant(std::string_view enum_name, std::string_view variant);

}  // namespace ombrel
