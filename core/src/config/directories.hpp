#pragma once
// The per-user directories (XDG base directories with fallbacks under the
// home directory) and the configuration file path. Nothing is created.
#include <filesystem>

namespace ombrel::config {

enum class UserDir { Config, State, Cache, Data };

std::filesystem::path user_dir(UserDir which);
// `OMBREL_CONFIG` unchanged when set, else ombrel.toml in the configuration directory.
std::filesystem::path config_path();

}  // namespace ombrel::config
