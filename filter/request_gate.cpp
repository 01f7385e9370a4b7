#include "request_gate.h"

namespace vetrel {

// Until the lists and access rules exist, every request passes and nothing is removed.
StepOutcome run_request_gate(ConnectionState &, CycleState &)
{
    return StepOutcome::proceed();
}

int check_upload_piece(CycleState &, char *, int)
{
    return 0;
}

}  // namespace vetrel
