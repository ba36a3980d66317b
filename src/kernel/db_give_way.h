// The file layer under the store's write connections: every read and write of a database file, its
// log and its journal passes through `give_way` first. A commit writes its log pages and a checkpoint
// copies them into the database file in stretches of milliseconds inside SQLite, with no statement
// step (where the progress handler looks) in between; bulk work gives way there too.
#pragma once

namespace q7::kernel::db {

// The name to open a connection with, registered on the first call (never as the default). Files
// opened through it use whatever file layer is the default at that moment, and nothing else changes.
const char* give_way_vfs();

}  // namespace q7::kernel::db
