// The module's definition and its one exported symbol. The test probe links
// the same sources without this file, so the probe never exports it.
#include <Python.h>

#include "start/module.h"

namespace velquorin::py::lib {
namespace {

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

// No state (size 0), no method table, no traverse, clear or free function:
// everything the module holds is process-wide.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velquorin",
    "",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velquorin::py::lib

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velquorin() {
  return PyModuleDef_Init(&velquorin::py::lib::module_def);
}
