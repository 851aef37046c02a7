// Module start-up: the module definition with its one execution step. The
// step registers the module's exceptions, classes and functions as the
// binding grows; nothing else (no engine, thread, file or environment access)
// runs at import.
#include <Python.h>

#include "pyref.h"

namespace velquorin::py {
namespace {

struct ModuleState {};

int exec_module(PyObject* /*module*/) { return 0; }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velquorin",
    "The native engine of velquorin.",
    sizeof(ModuleState),
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velquorin::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velquorin() {
  return PyModuleDef_Init(&velquorin::py::module_def);
}
