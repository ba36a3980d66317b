// Attachment files that an import of the earlier product's entity database copied into the blob
// store, and how they become the attachments' contents: the copies are made durable together, once,
// before the transaction that records them commits, so no row ever names content a crash could lose.
#pragma once
#include "kernel/json.h"
#include "migrate/error.h"
#include "migrate/local_db/snapshot.h"
#include "sync/blobs/blob_store.h"
#include "sync/store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q7::sync::disk {
class Disk;
}

namespace q7::migrate {

struct StoredFile {
  std::string attachment_id;
  ::q7::sync::blobs::Blob blob;
};

// An entity of the snapshot as the store writes it: a WORKSPACE is its own workspace.
::q7::sync::store::EntityText entity_text(const local_db::Record& e);

// One flush of every stored copy and its folder; `Rejected` with the store's text when it fails.
Result<void> make_durable(const ::q7::sync::disk::Disk& disk, const std::vector<StoredFile>& files);

// Each stored file as its attachment's current content, the version key taken from the snapshot's
// ATTACHMENT entity of that id; `local` tells a copy of the user's own file from one of the node's.
::q7::sync::store::Result<void> put_contents_tx(const ::q7::sync::store::Store& store, ::q7::sync::store::Tx& tx,
                                                const local_db::LocalSnapshot& snapshot,
                                                const std::vector<StoredFile>& files, bool local);

}  // namespace q7::migrate
