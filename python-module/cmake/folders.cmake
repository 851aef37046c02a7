# The module's folders, lowest first. A folder's sources see only its own
# folder and those below it: each folder gets an include root of its own in
# the build tree, holding for itself and every folder below it a folder of
# links to that folder's files (never its subfolders, which are folders of
# their own: frame/ and frame/host/ are apart). Includes stay spelled from
# the module's src/ ("lib/error.h"), and an include of a higher folder
# ("stream/stream.h" in lib/) does not compile. README's Layout section
# says what each folder holds.
set(VELQUORIN_MODULE_FOLDERS
  arrow          # the Python-free Arrow memory, readers and writers
  arrow/testing  # the scriptable Arrow producer of the tests and the probe
  result         # the call's answers and question events, Python-free
  lib            # the services of every folder: errors, boxes, cells, frozen values
  diagnostics    # the entry guard and the interpreter calls at depth 0
  args           # argument parsing shared by every entry
  asked          # Question, Entity and the recognition results
  input          # Python arguments turned into core values
  operations     # the call operations the engine runs
  worker         # the call runner, its thread, receipts and cancel tokens
  frame          # the frame calls' Python-free work
  handle         # _Engine's object and settings
  call           # Call, Tally, the conversions and the steps of a call method
  arrow/host     # the Arrow exports and imports that touch the interpreter
  stream         # _Stream
  frame/host     # the frame functions
  methods        # _Engine's class and its methods
  start          # the module's start-up and its additions
)
set(VELQUORIN_MODULE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../src)
set(VELQUORIN_MODULE_ROOTS ${CMAKE_BINARY_DIR}/module-roots)
# Links of files that are gone must not stay visible: the roots are made
# afresh at every configure.
file(REMOVE_RECURSE ${VELQUORIN_MODULE_ROOTS})

# velquorin_module_root(<variable> <folder>) sets <variable> to the include
# root of <folder>, made on first need.
function(velquorin_module_root variable folder)
  list(FIND VELQUORIN_MODULE_FOLDERS ${folder} top)
  if(top EQUAL -1)
    message(FATAL_ERROR "${folder} is not among the module's folders")
  endif()
  string(REPLACE "/" "_" id ${folder})
  set(root ${VELQUORIN_MODULE_ROOTS}/${id})
  if(NOT EXISTS ${root})
    foreach(index RANGE ${top})
      list(GET VELQUORIN_MODULE_FOLDERS ${index} below)
      file(GLOB files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${VELQUORIN_MODULE_SOURCE}/${below}/*)
      file(MAKE_DIRECTORY ${root}/${below})
      foreach(file IN LISTS files)
        get_filename_component(name ${file} NAME)
        file(CREATE_LINK ${file} ${root}/${below}/${name} SYMBOLIC)
      endforeach()
    endforeach()
  endif()
  set(${variable} ${root} PARENT_SCOPE)
endfunction()

# velquorin_module_folder(<target> <folder> [PUBLIC]) compiles <target>
# under the root of <folder> (PUBLIC passes it on, for the lowest folders
# only: a consumer above would otherwise see nothing more than its own root
# gives it).
function(velquorin_module_folder target folder)
  velquorin_module_root(root ${folder})
  if(ARGV2 STREQUAL "PUBLIC")
    target_include_directories(${target} PUBLIC ${root})
  else()
    target_include_directories(${target} PRIVATE ${root})
  endif()
endfunction()

# The module's sources that never touch the interpreter, outside arrow/ and
# frame/ (relative to src/): the Python-free libraries and module_tests
# compile them, the module's own folders leave them out.
set(VELQUORIN_MODULE_FREE_SOURCES
  result/events.cpp
  result/observations.cpp
  stream/run.cpp
  worker/error.cpp
  worker/receipt.cpp
  worker/thread.cpp
)
