/*
 * Keeps cache entries as pickled dicts, one file per key, in a folder that outlives the process. A
 * key's text gives the file name; set writes a temporary file and renames it into place, and get
 * reads the file back, checks its shape and age, and returns a new entry object. Each record
 * carries its own creation and access times, which prune uses to drop expired entries first and
 * then the least recently used until the size limit holds. The hit and miss counters live in the
 * object, not on disk.
 */
#include "engine/src/cache/disk_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/src/config/directories.hpp"
#include "core/src/loader/module_resolution.hpp"
#include "core/src/support/private_file.hpp"
#include "core/src/support/utf8.hpp"
#include "engine/src/binding/call.hpp"
#include "engine/src/binding/convert.hpp"
#include "engine/src/binding/property.hpp"
#include "engine/src/binding/slots.hpp"
#include "engine/src/cache/cache_types.hpp"

namespace ombrel {

using py::Args;
using py::Owned;
namespace fs = std::filesystem;

namespace {

// Used both to name temporary files and to recognise them, so the writer and prune_entries have to
// agree on it.
constexpr std::string_view TMP_SUFFIX = ".tmp";
// An entry file larger than this is not read (a miss): reading stays bounded
// whatever stands at an entry's name.
constexpr std::size_t DISK_ENTRY_MAX_BYTES = std::size_t{1} << 30;
// A temporary file this young may belong to a writer still at work.
constexpr std::uint64_t TMP_GRACE_SECONDS = 60;

// Seconds since the Unix epoch. A clock set before 1970 gives 0, since the unsigned result could
// not hold a negative time.
std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : std::uint64_t(s.count());
}

// A time in the future, as after the clock is set back, counts as age 0 instead of wrapping to a
// huge number that would expire the entry.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Reads errno, so nothing that may change it can run between the failed call and this one. The
// false result lets a bool function return the call directly.
bool os_error(const fs::path& p) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, p.c_str());
  return false;
}

// "ombrel:ast:12ab" becomes the file name "ombrel_ast_12ab". The replaced colon also produces the
// "ombrel_" prefix by which is_owned_name finds the file again.
fs::path entry_path(const DiskCacheRecord& r, std::string text) {
  std::replace(text.begin(), text.end(), ':', '_');
  return r.directory / text;
}

// Decides which files scan reports, and through it which ones clear and prune may delete; other
// files in the folder are left alone.
bool is_owned_name(std::string_view name) {
  return name.size() >= 7 && name.starts_with("ombrel_") && is_valid_utf8(name);
}

bool is_temporary_name(std::string_view name) { return name.ends_with(TMP_SUFFIX); }

// Prefers the birth time and falls back to the modification time. The mask has to be checked
// because a file system may not supply a birth time even when the call succeeds.
std::optional<std::uint64_t> file_time(const fs::path& p) {
  struct statx sx;
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec >= 0) return std::uint64_t(sx.stx_btime.tv_sec);
  if ((sx.stx_mask & STATX_MTIME) && sx.stx_mtime.tv_sec >= 0) return std::uint64_t(sx.stx_mtime.tv_sec);
  return std::nullopt;
}

// Treats a missing field, a value that is not an int, and a negative or oversized one all as
// absent, and leaves no exception pending, so callers can go straight to a fallback.
std::optional<std::uint64_t> record_u64(PyObject* record, const char* name) {
  Owned key = Owned::steal(PyUnicode_FromString(name));
  Owned v = key ? Owned::steal(PyObject_GetItem(record, key.get())) : Owned();
  if (!v || !PyLong_Check(v.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  unsigned long long n = PyLong_AsUnsignedLongLong(v.get());
  if (n == (unsigned long long)-1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::uint64_t(n);
}

// A fresh name beside the entry, never used before by this or another
// process: writers of one key never share or truncate each other's file.
fs::path temporary_path(const fs::path& entry) { return files::unique_temporary(entry, TMP_SUFFIX); }

// Pickles the record to a new file created exclusively (a link planted
// there is refused, never followed), then renames it over the entry.
bool write_record(const fs::path& path, PyObject* record) {
  // Pickling comes before any file is created, so a value that cannot be pickled leaves nothing on
  // disk and the old entry stays.
  Owned pickle = Owned::steal(PyImport_ImportModule("pickle"));
  if (!pickle) return false;
  Owned data = Owned::steal(PyObject_CallMethod(pickle.get(), "dumps", "O", record));
  if (!data) return false;
  if (!PyBytes_Check(data.get())) return py::detail::downcast_error(data.get(), "PyBytes"), false;
  fs::path tmp = temporary_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(tmp);
  const char* p = PyBytes_AS_STRING(data.get());
  std::size_t left = std::size_t(PyBytes_GET_SIZE(data.get()));
  // A write may take only part of the data: if 4 of 10 bytes go out, the pointer moves on by 4 and
  // the loop tries the other 6. An interrupted call is simply repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Closing and unlinking can overwrite errno, so the cause of the failure is saved first and
      // put back for the message.
      int saved = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = saved;
      return os_error(tmp);
    }
    p += n;
    left -= std::size_t(n);
  }
  // The rename runs only if close succeeded, since close can still report a failed write. Both
  // names are in one folder, so the rename replaces the entry in one step and a reader sees the
  // old file or the new one, not a partial one.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return os_error(path);
  }
  return true;
}

// What reading an entry gave: its record, or why there is none.
enum class Read : std::uint8_t {
  Record,
  Corrupt,    // the bytes are no record: the entry is removed
  Untrusted,  // not a plain file of this user's, or too large: passed over, left alone
  Error,      // an exception that says nothing of the entry (Ctrl-C, no memory): it propagates
};

// Exceptions from unpickling that say the bytes are not a record; anything
// else (KeyboardInterrupt, MemoryError, ...) is the caller's to see. The
// exception in flight stays set either way.
bool says_entry_is_bad(PyObject* pickle) {
  // The exception is taken out first because the attribute look-up below must not run with one
  // pending. If that look-up fails, its own error is dropped and the null kind is skipped in the
  // loop.
  Owned raised = Owned::steal(PyErr_GetRaisedException());
  Owned unpickling = Owned::steal(PyObject_GetAttrString(pickle, "UnpicklingError"));
  PyErr_Clear();
  // Subclasses match too: a ModuleNotFoundError for a class whose module is gone counts as an
  // ImportError, and a UnicodeDecodeError as a ValueError.
  PyObject* kinds[] = {PyExc_EOFError,   PyExc_ValueError,    PyExc_TypeError,    PyExc_AttributeError,
                       PyExc_ImportError, PyExc_IndexError,    PyExc_KeyError,     PyExc_OverflowError,
                       PyExc_RecursionError, unpickling.get()};
  bool bad = false;
  for (PyObject* k : kinds)
    if (k && PyErr_GivenExceptionMatches(raised.get(), k)) bad = true;
  PyErr_SetRaisedException(raised.release());
  return bad;
}

// The record of an entry file. Only the user's own regular file, in a
// folder no one else can write, is unpickled: unpickling runs code.
Read read_record(const fs::path& path, Owned& record) {
  auto read = files::read_private(path, DISK_ENTRY_MAX_BYTES);
  // Only these two misses spare the file. Any other reason for having no bytes is reported as
  // Corrupt, on which the callers unlink the path.
  if (!read.bytes)
    return read.miss == files::PrivateMiss::Untrusted || read.miss == files::PrivateMiss::TooLarge ? Read::Untrusted
                                                                                                   : Read::Corrupt;
  Owned pickle = Owned::steal(PyImport_ImportModule("pickle"));
  if (!pickle) return Read::Error;
  Owned data = Owned::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(read.bytes->data()), Py_ssize_t(read.bytes->size())));
  if (!data) return Read::Error;
  // The bytes object holds a copy by now, so the first buffer is released before unpickling; with
  // a large entry, keeping both would double the memory held.
  read.bytes.reset();
  record = Owned::steal(PyObject_CallMethod(pickle.get(), "loads", "O", data.get()));
  if (!record) {
    if (!says_entry_is_bad(pickle.get())) return Read::Error;
    PyErr_Clear();
    return Read::Corrupt;
  }
  // Any pickle can load without error, but callers look up fields by name, so only a dict passes
  // as a record.
  if (!PyDict_Check(record.get())) {
    record = Owned();
    return Read::Corrupt;
  }
  return Read::Record;
}

// The result is ignored on purpose: the file may already be gone, and cleaning up must not turn a
// miss into an error.
void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// Any failure of stat reads as absent, and a link is followed to its target.
bool stat_ok(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The owned files of the folder, in listing order.
bool scan(const DiskCacheRecord& r, std::vector<fs::path>& out) {
  DIR* d = ::opendir(r.directory.c_str());
  if (!d) return os_error(r.directory);
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared here and again after each file, because stat may have set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!is_owned_name(name)) continue;
    fs::path p = r.directory / std::string(name);
    struct stat st;
    // Folders are left out, and so is a name whose file vanished since it was listed.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(p));
    errno = 0;
  }
  // Saved before closedir, which may change it.
  int err = errno;
  ::closedir(d);
  if (err) {
    errno = err;
    return os_error(r.directory);
  }
  return true;
}

// Adds up file lengths, not disk blocks, over whatever scan reports, temporary files included. The
// outputs are set only once the listing has succeeded.
bool owned_usage(const DiskCacheRecord& r, std::uint64_t& count, std::uint64_t& bytes) {
  std::vector<fs::path> files;
  if (!scan(r, files)) return false;
  count = bytes = 0;
  for (const fs::path& p : files) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return os_error(p);
    ++count;
    bytes += std::uint64_t(st.st_size);
  }
  return true;
}

// Works in three passes: read each file and drop the corrupt ones, remove what has expired, then
// evict by size. Expiry comes first so that dead entries do not push live ones out. Returns the
// number removed, or nothing with an exception set.
std::optional<std::uint64_t> prune_entries(const DiskCacheRecord& r) {
  std::uint64_t now = now_seconds();
  std::vector<fs::path> files;
  if (!scan(r, files)) return std::nullopt;
  struct Item {
    fs::path path;
    std::uint64_t size, created, accessed;
  };
  std::vector<Item> items;
  std::uint64_t removed = 0;
  for (fs::path& p : files) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return os_error(p), std::nullopt;
    // Another writer's file in flight is left alone.
    if (is_temporary_name(p.filename().native()) && age(now, file_time(p).value_or(0)) < TMP_GRACE_SECONDS) continue;
    Owned record;
    switch (read_record(p, record)) {
      case Read::Record: break;
      // A file passed over here never enters the list, so it neither expires nor counts towards
      // the size total below.
      case Read::Untrusted: continue;
      case Read::Error: return std::nullopt;
      case Read::Corrupt:
        remove_quietly(p);
        ++removed;
        continue;
    }
    // The record's own time comes first, then the file's. With neither, 0 makes the entry as old
    // as the epoch, so a time limit will normally remove it.
    std::uint64_t created = record_u64(record.get(), "created_at").value_or(file_time(p).value_or(0));
    // An entry without an access time sorts as the oldest and is evicted first.
    std::uint64_t accessed = record_u64(record.get(), "accessed_at").value_or(0);
    // The path is moved away here, so the look-ups that need it have to come before.
    items.push_back({std::move(p), std::uint64_t(st.st_size), created, accessed});
  }
  if (r.ttl_seconds) {
    std::erase_if(items, [&](const Item& it) {
      // An entry expires on reaching the limit: with 60 seconds, age 59 stays and age 60 goes. A
      // limit of 0 removes every entry in the list.
      if (age(now, it.created) < *r.ttl_seconds) return false;
      remove_quietly(it.path);
      ++removed;
      return true;
    });
  }
  if (r.max_size_bytes) {
    std::uint64_t total = 0;
    for (const Item& it : items) total += it.size;
    if (total > *r.max_size_bytes) {
      // Least recently used come first, and entries with the same second keep their listing order.
      std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.accessed < b.accessed; });
      for (const Item& it : items) {
        // With a limit of 100 and sizes 60, 50 and 40 in access order, removing the first brings
        // 150 down to 90 and the loop stops.
        if (total <= *r.max_size_bytes) break;
        remove_quietly(it.path);
        ++removed;
        total -= it.size;
      }
    }
  }
  return removed;
}

// Only the presence of the variable counts, so a value of "0" turns the output on as well.
void debug_line(const std::string& line) {
  const char* env = std::getenv("OMBREL_CACHE_DEBUG");
  if (!env || !is_valid_utf8(env)) return;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

PyObject* u64_or_none(const std::optional<std::uint64_t>& v) {
  return v ? PyLong_FromUnsignedLongLong(*v) : py::none();
}

std::string two_digits(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// --- methods ------------------------------------------------------------------------

py::Result<DiskCacheRecord> make(const Args& a) {
  DiskCacheRecord r;
  auto dir = a.opt<std::filesystem::path>(0);
  if (!dir) return py::err();
  // Without a directory argument the user's cache folder is taken.
  r.directory = *dir ? std::move(**dir) : config::user_dir(config::UserDir::Cache);
  auto max = optional_u64_argument(a, 1);
  if (!max) return py::err();
  auto ttl = optional_u64_argument(a, 2);
  if (!ttl) return py::err();
  r.max_size_bytes = *max;
  r.ttl_seconds = *ttl;
  struct stat st;
  // The folder is created only after all arguments have been accepted, so a bad limit leaves
  // nothing behind. A path that already exists is used as it is.
  if (::stat(r.directory.c_str(), &st) != 0 && !files::make_private_dir(r.directory)) {
    os_error(r.directory);
    return py::err();
  }
  return r;
}

// Returns a new entry object on a hit and None on a miss; a null return means an exception, and
// then neither counter has moved unless building the entry itself failed.
PyObject* get(DiskCacheRecord& r, PyObject*, const Args& a) {
  auto text = key_text_argument(a, 0);
  if (!text) return nullptr;
  fs::path path = entry_path(r, *text);
  // Every miss goes through here, so the counter, the debug line and the None result stay in step.
  auto miss = [&](std::string_view label) {
    ++r.misses;
    debug_line(fmt::format("[cache] {} {}\n", label, *text));
    return py::none();
  };
  // Separates an absent entry from one that exists but cannot be used, which the labels below tell
  // apart.
  if (!stat_ok(path)) return miss("MISS");
  Owned record;
  switch (read_record(path, record)) {
    case Read::Record: break;
    case Read::Untrusted: return miss("MISS");
    case Read::Error: return nullptr;
    case Read::Corrupt:
      remove_quietly(path);
      return miss("MISS (corrupt)");
  }
  std::uint64_t now = now_seconds();
  if (r.ttl_seconds) {
    auto created = record_u64(record.get(), "created_at");
    // If the file gives no time either, the age is unknown and the entry is served.
    if (!created) created = file_time(path);
    if (created && age(now, *created) >= *r.ttl_seconds) {
      remove_quietly(path);
      return miss("MISS (expired)");
    }
  }
  // These are borrowed references, valid only while record is alive, and a missing field gives
  // null.
  PyObject* key = PyDict_GetItemString(record.get(), "key");
  PyObject* value = PyDict_GetItemString(record.get(), "value");
  PyObject* type = PyDict_GetItemString(record.get(), "cache_type");
  PyObject* meta = PyDict_GetItemString(record.get(), "metadata");
  // A dict of the wrong shape is removed like unreadable bytes, so the next set starts from a
  // clean slot.
  if (!key || !PyUnicode_Check(key) || !value || !type || !PyUnicode_Check(type) || !meta || !PyDict_Check(meta)) {
    PyErr_Clear();
    remove_quietly(path);
    return miss("MISS (corrupt)");
  }
  auto key_s = py::to_string(key);
  auto type_s = py::to_string(type);
  if (!key_s || !type_s) {
    PyErr_Clear();
    remove_quietly(path);
    return miss("MISS (corrupt)");
  }
  // Turns the stored name back into the number that cache_type_name writes out; an unknown name
  // becomes 1, "source".
  std::uint8_t kind = *type_s == "ast" ? 2 : *type_s == "bytecode" ? 3 : *type_s == "result" ? 4 : 1;
  // The entry takes its own references to value and metadata, because the record that owns them is
  // released when this function returns.
  CacheEntryRecord entry{std::move(*key_s), Owned::borrow(value), kind, Owned::borrow(meta)};
  auto accessed = record_u64(record.get(), "accessed_at");
  // The access time is rewritten at most once a minute, which spares most hits a disk write:
  // stamped at 1000, a hit at 1059 leaves the file alone and one at 1060 rewrites it. created_at
  // stays in the record, so frequent use does not extend the time limit.
  if (!accessed || age(now, *accessed) >= 60) {
    Owned stamp = Owned::steal(PyLong_FromUnsignedLongLong(now));
    if (!stamp || PyDict_SetItemString(record.get(), "accessed_at", stamp.get()) < 0 ||
        !write_record(path, record.get()))
      PyErr_Clear();
  }
  ++r.hits;
  debug_line(fmt::format("[cache] HIT {}\n", *text));
  auto o = CacheEntryType::create(std::move(entry));
  return o ? *o : nullptr;
}

PyObject* set(DiskCacheRecord& r, PyObject*, const Args& a) {
  std::uint8_t type = 1;
  auto text = key_text_argument(a, 0, &type);
  if (!text) return nullptr;
  auto meta = metadata_argument(a, 2);
  if (!meta) return nullptr;
  std::uint64_t now = now_seconds();
  Owned type_name = Owned::steal(py::new_str(cache_type_name(type)));
  // If the type name could not be made, Py_BuildValue returns null and leaves the earlier
  // exception in place, so one check covers both. Both times start equal, which makes a new entry
  // the most recently used.
  Owned record = Owned::steal(Py_BuildValue("{s:s#,s:O,s:O,s:O,s:K,s:K}", "key", text->data(),
                                            Py_ssize_t(text->size()), "value", a[1], "cache_type", type_name.get(),
                                            "metadata", meta->get(), "created_at", (unsigned long long)now,
                                            "accessed_at", (unsigned long long)now));
  if (!record) return nullptr;
  if (!write_record(entry_path(r, *text), record.get())) return nullptr;
  // Without a size limit the folder is not scanned at all. With one, the cheap sum of file sizes
  // decides whether the costly prune, which unpickles every entry, has to run.
  if (r.max_size_bytes) {
    std::uint64_t count = 0, bytes = 0;
    if (!owned_usage(r, count, bytes)) return nullptr;
    // The new entry is normally last in line for eviction, but it goes too if it alone exceeds the
    // limit.
    if (bytes > *r.max_size_bytes && !prune_entries(r)) return nullptr;
  }
  return py::none();
}

// Returns False when there is nothing to delete and raises only when the unlink fails; the
// counters are not touched.
PyObject* remove(DiskCacheRecord& r, PyObject*, const Args& a) {
  auto text = key_text_argument(a, 0);
  if (!text) return nullptr;
  fs::path path = entry_path(r, *text);
  if (!stat_ok(path)) Py_RETURN_FALSE;
  if (::unlink(path.c_str()) != 0) return os_error(path), nullptr;
  Py_RETURN_TRUE;
}

// Looks only for the file, without reading it or checking its age, so a True here can still turn
// into a miss in get.
PyObject* exists_method(const DiskCacheRecord& r, PyObject*, const Args& a) {
  auto text = key_text_argument(a, 0);
  return text ? PyBool_FromLong(stat_ok(entry_path(r, *text))) : nullptr;
}

PyObject* clear(DiskCacheRecord& r, PyObject*) {
  std::vector<fs::path> files;
  if (!scan(r, files)) return nullptr;
  // A file that another process removed first is no error. Any other failure stops the loop, and
  // the counters are then kept.
  for (const fs::path& p : files)
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return os_error(p), nullptr;
  r.hits = r.misses = 0;
  return py::none();
}

PyObject* prune(DiskCacheRecord& r, PyObject*) {
  auto n = prune_entries(r);
  return n ? PyLong_FromUnsignedLongLong(*n) : nullptr;
}

// Walks the folder at each call, so sizes reflect what is on disk now, including entries written
// by other processes.
PyObject* stats(const DiskCacheRecord& r, PyObject*) {
  std::uint64_t count = 0, bytes = 0;
  if (!owned_usage(r, count, bytes)) return nullptr;
  // Sizes in megabytes are given as text with two decimals: 1572864 bytes become "1.50". The time
  // limit stays an integer, and either limit is None when unset.
  Owned max = r.max_size_bytes ? Owned::steal(py::new_str(two_digits(double(*r.max_size_bytes) / 1048576.0)))
                               : Owned::borrow(Py_None);
  Owned ttl = Owned::steal(u64_or_none(r.ttl_seconds));
  if (!max || !ttl) return nullptr;
  // The temporary strings behind c_str() live until the end of this statement, and Py_BuildValue
  // copies them into new Python strings before that.
  return Py_BuildValue("{s:s,s:s,s:K,s:K,s:s,s:O,s:O,s:K,s:K,s:s}", "backend", "disk", "directory",
                       path_text(r.directory).c_str(), "size", (unsigned long long)count, "volume_bytes",
                       (unsigned long long)bytes, "volume_mb", two_digits(double(bytes) / 1048576.0).c_str(),
                       "max_size_mb", max.get(), "ttl_seconds", ttl.get(), "hits", (unsigned long long)r.hits,
                       "misses", (unsigned long long)r.misses, "hit_rate", hit_rate_text(r.hits, r.misses).c_str());
}

PyObject* directory(const DiskCacheRecord& r, PyObject*) { return py::new_str(path_text(r.directory)); }

// Has a read function and no write, and its fields are declared without Writable, so Python code
// can see the limits and counters but not assign them.
struct OptU64 {
  static PyObject* read(const std::optional<std::uint64_t>& v) { return u64_or_none(v); }
};
struct U64 {
  static PyObject* read(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
};

}  // namespace

// get and clear change the counters and so need the exclusive borrow; exists and stats take the
// record as const and leave the borrow at its default.
PyMethodDef* DiskCacheClass::methods() {
  using B = py::Borrow;
  static PyMethodDef defs[] = {
      py::method<DiskCacheClass, "get(key)", &get, B::Exclusive>("Retrieve an entry from the cache."),
      py::method<DiskCacheClass, "set(key, value, metadata=None)", &set, B::Exclusive>(
          "Store an entry in the cache."),
      py::method<DiskCacheClass, "delete(key)", &remove, B::Exclusive>("Delete an entry from the cache."),
      py::method<DiskCacheClass, "clear()", &clear, B::Exclusive>(
          "Clear the entire cache (only files owned by this backend)."),
      py::method<DiskCacheClass, "exists(key)", &exists_method>("Check if a key exists in the cache."),
      py::method<DiskCacheClass, "prune()", &prune, B::Exclusive>(
          "Prune expired entries and enforce size limit."),
      py::method<DiskCacheClass, "stats()", &stats>("Return cache statistics."),
      {}};
  return defs;
}

PyGetSetDef* DiskCacheClass::getset() {
  static PyGetSetDef defs[] = {
      py::computed<DiskCacheClass, &directory>("directory"),
      py::field<DiskCacheClass, &DiskCacheRecord::max_size_bytes, OptU64>("max_size_bytes"),
      py::field<DiskCacheClass, &DiskCacheRecord::ttl_seconds, OptU64>("ttl_seconds"),
      py::field<DiskCacheClass, &DiskCacheRecord::hits, U64>("hits"),
      py::field<DiskCacheClass, &DiskCacheRecord::misses, U64>("misses"),
      {}};
  return defs;
}

void DiskCacheClass::slots(std::vector<PyType_Slot>& s) {
  s.push_back(py::slot(Py_tp_new, &py::constructor<DiskCacheClass, &make>));
}

}  // namespace ombrel
