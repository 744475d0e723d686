// libordalo_python: loaded by ordalo-run --python FILE.py. It starts an
// interpreter inside the runner (without Python's signal handlers: Ctrl-C
// stays the runner's), imports the ordalo package from beside the plugin and
// runs the file, whose @ordalo.module classes register themselves with the
// module factory. The interpreter then lets go of its lock for the
// pipeline's threads and lives until the process exits.
#include <Python.h>
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

// Folders holding the package, relative to the plugin's own: installed and
// in the build tree.
#ifndef ORDALO_PYTHON_INSTALLED_SITE
#define ORDALO_PYTHON_INSTALLED_SITE ""
#endif
#ifndef ORDALO_PYTHON_BUILD_TREE_SITE
#define ORDALO_PYTHON_BUILD_TREE_SITE ""
#endif

namespace {

// The thread state of the main thread while the lock is let go of.
PyThreadState* s_saved = nullptr;

std::string PluginDir() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&PluginDir), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

// The folder to put in front of sys.path: the first that holds the package.
std::string PackageSite() {
  const std::string dir = PluginDir();
  for (const char* relative : {ORDALO_PYTHON_INSTALLED_SITE, ORDALO_PYTHON_BUILD_TREE_SITE}) {
    if (relative[0] == '\0') continue;
    const std::filesystem::path site = std::filesystem::path(dir) / relative;
    std::error_code ec;
    if (std::filesystem::exists(site / "ordalo" / "__init__.py", ec)) {
      return site.lexically_normal().string();
    }
  }
  return "";
}

void CopyError(const std::string& text, char* error, size_t size) {
  if (error != nullptr && size > 0) std::snprintf(error, size, "%s", text.c_str());
}

}  // namespace

// Runs the Python file at `path`; 0 on success, else -1 with the reason
// (the traceback) in `error`. Main thread of the runner.
extern "C" __attribute__((visibility("default"))) int ordalo_python_run_file(const char* path,
                                                                             char* error,
                                                                             size_t size) {
  if (!Py_IsInitialized()) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
      CopyError(std::string("the Python interpreter did not start: ") +
                    (status.err_msg != nullptr ? status.err_msg : "unknown error"),
                error, size);
      return -1;
    }
  } else if (s_saved != nullptr) {
    PyEval_RestoreThread(s_saved);
    s_saved = nullptr;
  }
  int result = -1;
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals, "_ordalo_site", PyUnicode_FromString(PackageSite().c_str()));
  PyDict_SetItemString(globals, "_ordalo_path", PyUnicode_FromString(path));
  // The traceback as Python prints it goes back in `_ordalo_error`.
  static const char* const kRun =
      "import sys, traceback\n"
      "_ordalo_error = None\n"
      "sys._ordalo_host = 'ordalo-run'\n"
      "try:\n"
      "    if _ordalo_site and _ordalo_site not in sys.path:\n"
      "        sys.path.insert(0, _ordalo_site)\n"
      "    import ordalo, runpy\n"
      "    runpy.run_path(_ordalo_path, run_name='__ordalo__')\n"
      "except BaseException:\n"
      "    _ordalo_error = traceback.format_exc().rstrip()\n";
  PyObject* done = PyRun_String(kRun, Py_file_input, globals, globals);
  if (done == nullptr) {
    PyErr_Clear();
    CopyError("the Python file could not be run", error, size);
  } else {
    Py_DECREF(done);
    PyObject* text = PyDict_GetItemString(globals, "_ordalo_error");
    if (text == nullptr || text == Py_None) {
      result = 0;
    } else {
      const char* utf8 = PyUnicode_AsUTF8(text);
      CopyError(utf8 != nullptr ? utf8 : "unknown error", error, size);
    }
  }
  Py_DECREF(globals);
  // The pipeline's threads take the lock to run the modules.
  s_saved = PyEval_SaveThread();
  return result;
}
