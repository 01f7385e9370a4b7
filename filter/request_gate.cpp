#include "request_gate.h"

namespace vetrel {

// Until the lists and access rules exist, every request passes and nothing is removed.
StepOutcome run_request_gate(ConnectionState &, CycleState &)
{
    return StepOutcome::proceed();
}

UploadVerdict check_upload_piece(const CycleState &, char *, int)
{
    return UploadVerdict::send;
}

}  // namespace vetrel
