// The rules of a private copy that a conflict's resolution makes of one side: which members it keeps
// and in what form. What a recorded write carried is folded in; the node's identity goes, the names
// get the copy suffix, a page keeps a title and a root, and the copy is shared with nobody. The store
// builds the copy around these rules inside its resolve transaction (`store::CopyPolicy`).
#pragma once
#include "sync/store/conflicts.h"

namespace q7::sync::conflict {

// The policy every resolution of this program is handed.
const store::CopyPolicy& copy_policy();

}  // namespace q7::sync::conflict
