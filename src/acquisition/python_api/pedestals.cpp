/*
 * Decodes the stored pedestal bytes into calibration::Pedestals in three stages. First, the
 * embedded Python source, compiled once by loader, streams the gzip member through zlib into a
 * pickle.Unpickler. Its find_class admits only set, frozenset, bytes and a latin-1 encode, and any
 * bytes after the pickle are rejected. Second, PlainWalk checks natively that the result holds
 * only plain values, with no cycle and no nesting deeper than kMaxDepth. Third, table_of locates
 * the table and convert_table copies it into floats.
 */
#include "src/acquisition/python_api/pedestals.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace zoviveve::python_api {

using calibration::Pedestals;
using calibration::PedestalsError;

namespace {

// Python side: the decompressing stream and the restricted unpickler. Kept as
// source so that the exact same pickle machinery Python itself uses reads the
// file.
constexpr const char* kReaderSource = R"PY(
import builtins
import pickle
import zlib


class GzipMemberStream:
    """Decompressed bytes of the first gzip member of `data`, on demand."""

    CHUNK = 1 << 16

    def __init__(self, data):
        self._z = zlib.decompressobj(31)
        self._src = memoryview(data).cast("B")
        self._pos = 0
        self._buf = bytearray()
        self._off = 0

    def _more(self):
        z = self._z
        if z.eof:
            return False
        if z.unconsumed_tail:
            out = z.decompress(z.unconsumed_tail, self.CHUNK)
        else:
            if self._pos >= len(self._src):
                raise EOFError("compressed data ended before the end of the gzip member")
            chunk = self._src[self._pos:self._pos + self.CHUNK]
            self._pos += len(chunk)
            out = z.decompress(chunk, self.CHUNK)
        if self._off:
            del self._buf[:self._off]
            self._off = 0
        self._buf += out
        return True

    def _fill(self, n):
        while len(self._buf) - self._off < n and self._more():
            pass

    def read(self, n=-1):
        if n is None or n < 0:
            while self._more():
                pass
            n = len(self._buf) - self._off
        self._fill(n)
        end = min(self._off + n, len(self._buf))
        out = bytes(self._buf[self._off:end])
        self._off = end
        return out

    def readinto(self, b):
        view = memoryview(b).cast("B")
        data = self.read(len(view))
        view[:len(data)] = data
        return len(data)

    def peek(self, n=1):
        self._fill(max(n, 1))
        return bytes(self._buf[self._off:self._off + max(n, 1)])

    def readline(self):
        while True:
            i = self._buf.find(b"\n", self._off)
            if i >= 0:
                return self.read(i + 1 - self._off)
            if not self._more():
                return self.read()


def _latin1_bytes(text, encoding):
    # What protocols 0-2 store for a non-empty bytes value.
    if type(text) is not str or encoding != "latin1":
        raise pickle.UnpicklingError("only latin-1 text may be encoded to bytes")
    return text.encode("latin1")


_ALLOWED = {"set": builtins.set, "frozenset": builtins.frozenset, "bytes": builtins.bytes}


class PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if module in ("builtins", "__builtin__") and name in _ALLOWED:
            return _ALLOWED[name]
        if module == "_codecs" and name == "encode":
            return _latin1_bytes
        raise pickle.UnpicklingError("global '%s.%s' is not allowed" % (module, name))

    def persistent_load(self, pid):
        raise pickle.UnpicklingError("persistent ids are not allowed")


def load(data):
    stream = GzipMemberStream(data)
    value = PlainUnpickler(stream).load()
    if stream.read(1):
        raise pickle.UnpicklingError("bytes follow the pickle")
    return value
)PY";

PyObject* g_load = nullptr;  // the `load` function above, kept for the process

// Runs kReaderSource once in a fresh namespace and keeps its load function; later calls return the
// cached pointer. The namespace dict is released on return, but the kept reference to load also
// keeps its globals alive.
PyObject* loader() {
  if (g_load != nullptr) return g_load;
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = "zoviveve._pedestals";
  PyObject* r = PyRun_String(kReaderSource, Py_file_input, ns.ptr(), ns.ptr());
  if (r == nullptr) throw py::error_already_set();
  Py_DECREF(r);
  PyObject* fn = PyDict_GetItemString(ns.ptr(), "load");
  if (fn == nullptr) throw std::runtime_error("pedestal reader has no load function");
  if (g_load == nullptr) {
    Py_INCREF(fn);
    g_load = fn;
  }
  return g_load;
}

// A refusal is carried as a C++ exception so that nested checks can abort at once;
// pedestals_from_bytes turns it into PedestalsError::pickle.
struct Refused {
  std::string message;
};

// Depth counts containers from the top value at 0, so a container reached at depth 101 is refused;
// leaves are never counted.
constexpr int kMaxDepth = 100;
// Upper bound of table entries: a small pickle can repeat one row by
// reference many times, so the converted table is bounded on its own.
constexpr std::uint64_t kMaxLeaves = std::uint64_t{1} << 27;

bool is_sequence(PyObject* o) {
  return PyList_CheckExact(o) || PyTuple_CheckExact(o) || PySet_CheckExact(o) ||
         PyFrozenSet_CheckExact(o);
}

bool is_container(PyObject* o) { return is_sequence(o) || PyDict_CheckExact(o); }

// Only exact built-in types count, so instances of subclasses fall through to the container test
// and are refused there.
bool is_plain_leaf(PyObject* o) {
  return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
         PyUnicode_CheckExact(o) || PyBytes_CheckExact(o);
}

// Checks that `o` is built of plain values only and contains no cycle.
class PlainWalk {
 public:
  // Depth-first walk. on_path_ holds the containers on the current path, so meeting one of them
  // again means a cycle. done_ holds finished containers, so one shared by reference is walked
  // only once, which keeps a pickle that repeats one row cheap. Dict keys are checked like values.
  void check(PyObject* o, int depth) {
    if (is_plain_leaf(o)) return;
    if (!is_container(o))
      throw Refused{std::string("value of type ") + Py_TYPE(o)->tp_name + " is not allowed"};
    // Tested before the depth limit, so a container already accepted at a shallow depth is not
    // refused when it is met again deeper.
    if (done_.contains(o)) return;
    if (depth > kMaxDepth) throw Refused{"values nested too deeply"};
    if (!on_path_.insert(o).second) throw Refused{"a structure contains itself"};
    if (PyDict_CheckExact(o)) {
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(o, &pos, &k, &v)) {
        check(k, depth + 1);
        check(v, depth + 1);
      }
    } else {
      py::iterator it = py::reinterpret_borrow<py::object>(o).begin();
      for (; it != py::iterator::sentinel(); ++it) check(it->ptr(), depth + 1);
    }
    on_path_.erase(o);
    done_.insert(o);
  }

 private:
  std::unordered_set<PyObject*> on_path_;
  std::unordered_set<PyObject*> done_;
};

// Lists and tuples are read straight from their item arrays without taking new references. Sets go
// through the iterator, so rows taken from a set come in the set's iteration order.
template <class F>
void for_each_item(PyObject* seq, F&& f) {
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i) f(items[i]);
    return;
  }
  // sets and frozensets: their iteration order
  py::iterator it = py::reinterpret_borrow<py::object>(seq).begin();
  for (; it != py::iterator::sentinel(); ++it) f(it->ptr());
}

// Anything that is not a list or tuple is taken as a set or frozenset; both callers pass only
// values that already passed is_sequence.
std::size_t seq_size(PyObject* seq) {
  if (PyList_CheckExact(seq)) return static_cast<std::size_t>(PyList_GET_SIZE(seq));
  if (PyTuple_CheckExact(seq)) return static_cast<std::size_t>(PyTuple_GET_SIZE(seq));
  return static_cast<std::size_t>(PySet_GET_SIZE(seq));
}

// Ints outside the signed 64-bit range are refused, and other ints and floats are rounded to
// float, so 16777217 becomes 16777216. None, str, bytes and bool leaves pass PlainWalk but are
// refused here.
float leaf_value(PyObject* o) {
  if (PyFloat_CheckExact(o)) return static_cast<float>(PyFloat_AS_DOUBLE(o));
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) throw Refused{"pedestal value does not fit in 64 bits"};
    return static_cast<float>(v);
  }
  throw Refused{std::string("pedestal value of type ") + Py_TYPE(o)->tp_name + " is not a number"};
}

// Walks channel, then window, then sample; each level must be a sequence, giving
// data[channel][window][sample]. leaves counts samples over all windows and is checked before
// reserve, so an oversized row is refused before memory is taken. For example, 16 channels of 1024
// windows of 8192 samples reach exactly 2^27 and pass, while one more sample fails.
Pedestals convert_table(PyObject* table) {
  Pedestals out;
  std::uint64_t leaves = 0;
  auto need_seq = [](PyObject* o, const char* what) {
    if (!is_sequence(o)) throw Refused{std::string(what) + " is not a sequence"};
  };
  need_seq(table, "table");
  out.data.reserve(seq_size(table));
  for_each_item(table, [&](PyObject* channel) {
    need_seq(channel, "channel entry");
    auto& windows = out.data.emplace_back();
    windows.reserve(seq_size(channel));
    for_each_item(channel, [&](PyObject* window) {
      need_seq(window, "window entry");
      auto& row = windows.emplace_back();
      const std::size_t n = seq_size(window);
      leaves += n;
      if (leaves > kMaxLeaves) throw Refused{"table too large"};
      row.reserve(n);
      for_each_item(window, [&](PyObject* leaf) { row.push_back(leaf_value(leaf)); });
    });
  });
  return out;
}

// The str key "data" and the 4-byte bytes key b"data" both name the table.
bool is_data_key(PyObject* k) {
  if (PyUnicode_CheckExact(k)) return PyUnicode_CompareWithASCIIString(k, "data") == 0;
  if (PyBytes_CheckExact(k))
    return PyBytes_GET_SIZE(k) == 4 && std::memcmp(PyBytes_AS_STRING(k), "data", 4) == 0;
  return false;
}

// A dict must have only str or bytes keys and exactly one data key, counting both forms together,
// so {"data": t, b"data": t} is refused. A sequence yields its first element; for a set, this is
// whichever element iteration gives first. The returned pointer is borrowed and lives as long as
// value.
PyObject* table_of(PyObject* value) {
  if (PyDict_CheckExact(value)) {
    PyObject *k, *v, *found = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k) && !PyBytes_CheckExact(k))
        throw Refused{"dict key is neither str nor bytes"};
      if (is_data_key(k)) {
        if (found != nullptr) throw Refused{"key \"data\" appears twice"};
        found = v;
      }
    }
    if (found == nullptr) throw Refused{"no key \"data\""};
    return found;
  }
  if (is_sequence(value)) {
    if (seq_size(value) == 0) throw Refused{"empty sequence"};
    PyObject* first = nullptr;
    if (PyList_CheckExact(value))
      first = PyList_GET_ITEM(value, 0);
    else if (PyTuple_CheckExact(value))
      first = PyTuple_GET_ITEM(value, 0);
    else {
      py::iterator it = py::reinterpret_borrow<py::object>(value).begin();
      first = it->ptr();  // kept alive by the set itself
    }
    return first;
  }
  throw Refused{std::string("object of type ") + Py_TYPE(value)->tp_name + " is not a table"};
}

}  // namespace

// value holds the only owned reference to the decoded object, and the later steps use borrowed
// pointers into it. None returns NoData before the walk, because PlainWalk would accept it as a
// leaf but table_of would not.
[[nodiscard]] std::expected<Pedestals, PedestalsError> pedestals_from_bytes(
    std::span<const std::uint8_t> bytes) {
  try {
    py::bytes data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    PyObject* r = PyObject_CallOneArg(loader(), data.ptr());
    if (r == nullptr) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(r);
    if (value.is_none()) return std::unexpected(PedestalsError::no_data());
    PlainWalk().check(value.ptr(), 0);
    return convert_table(table_of(value.ptr()));
  } catch (const Refused& e) {
    return std::unexpected(PedestalsError::pickle(e.message));
  } catch (py::error_already_set& e) {
    // An interrupt (KeyboardInterrupt, SystemExit) is not a property of the
    // file: it goes on to the caller. Any other Python error is a decoding
    // failure; only its text is kept.
    if (!e.matches(PyExc_Exception)) throw;
    return std::unexpected(PedestalsError::pickle(e.what()));
  }
}

}  // namespace zoviveve::python_api
