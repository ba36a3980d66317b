// Reads one of the earlier product's entity databases (its serverless "local.sqlite" or its server
// cache "server.sqlite") whole into a snapshot in the new store's form. Only a consistent copy in a
// "db-copy" folder is ever opened, read-only; nothing is written.
#pragma once
#include "migrate/error.h"
#include "migrate/local_db/snapshot.h"

#include <filesystem>

namespace q7::migrate::local_db {

// `server_cache`: the server cache, whose folders stay where they are; false for the serverless
// database, whose top-level folders move under their workspace's own disk folder.
Result<LocalSnapshot> read(const std::filesystem::path& path, bool server_cache);

}  // namespace q7::migrate::local_db
