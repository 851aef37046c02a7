// The module's namespace, in registration order: the exceptions, then the
// classes, then the frame functions, then `_exit_gate`. Add a row where the
// name belongs in that order.
#include "arrow/host/exit_gate.h"
#include "arrow/host/export.h"
#include "asked/question.h"
#include "asked/recognize.h"
#include "asked/results.h"
#include "call/call.h"
#include "call/tally.h"
#include "frame/host/functions.h"
#include "input/pandas.h"
#include "lib/exceptions.h"
#include "methods/engine.h"
#include "start/module.h"
#include "stream/stream.h"
#include "worker/completion.h"
#include "worker/token.h"

namespace velquorin::py::lib {

namespace {

// `exec_step` walks this table front to back: a `make` that fails stops the import before any
// later row, and `add` appends each name to `__all__` in this order, names with a leading
// underscore included.
const Addition kAdditions[] = {
    {"VelquorinError", &exceptions::velquorin_error},
    {"UsageError", &exceptions::kind_class<Kind::Usage>},
    {"BackendError", &exceptions::kind_class<Kind::Backend>},
    {"LocalError", &exceptions::kind_class<Kind::Local>},
    {"Cancelled", &exceptions::kind_class<Kind::Cancelled>},
    {"DeadlineError", &exceptions::kind_class<Kind::Deadline>},
    {"DefectError", &exceptions::kind_class<Kind::Defect>},
    {"_Engine", &engine::engine_class},
    {"Call", &result::call_class},
    {"Tally", &tally::tally_class},
    {"_Stream", &stream::stream_class},
    {"CancelToken", &worker::token_class},
    {"CompletionReceipt", &worker::receipt_class},
    {"Completion", &worker::completion_class},
    {"Question", &asked::question_class},
    {"_QuestionSet", &asked::question_set_class},
    {"_Recognize", &asked::recognize_class},
    {"_Relate", &asked::relate_class},
    {"Entity", &asked::entity_class},
    {"Edge", &asked::edge_class},
    {"RecognizedEntity", &asked::recognized_entity_class},
    {"Relation", &asked::relation_class},
    {"Recognized", &asked::recognized_class},
    // After `Recognized`, before `_Pandas`.
    {"_Arrow", &arrow::write::Arrow::type},
    {"_Pandas", &input::pandas_class},
    {"_annotate_frame", &frame::annotate_frame_function},
    {"_recognize_frame", &frame::recognize_frame_function},
    {"_annotate_column", &frame::annotate_column_function},
    {"_recognize_column", &frame::recognize_column_function},
    {"_exit_gate", &arrow::host::exit_gate},
};

}  // namespace

// The span points into the static array, so it stays valid for as long as the module is loaded.
std::span<const Addition> additions() { return kAdditions; }

}  // namespace velquorin::py::lib
