#pragma once
// Start-up: schema migration and seeding.
#include "lib/db/Database.hpp"
#include "lib/lifetime/Lent.hpp"

namespace sqldb {

// Called once at start-up after the configuration is loaded: logs "start db
// migration", opens the configured database (OpenConfiguredDb), lends it to
// GetDb for the life of the returned handle and runs Migration on it. Stops
// the process when the database cannot be opened or Migration stops it.
lifetime::Lent<db::Database> OpenAndMigrate();

// Migrates every table of the lent database, then runs FixConnectionStatus,
// addAdminUser and addDemoMeet. Stops the process when the last table
// (RecordDbItem) fails to migrate.
void Migration();

// The table step of Migration: creates missing tables and adds missing columns
// in migration order, logging one line per table. Returns false when the last
// table failed (Migration then stops the process).
bool MigrateTables();

// Connections still marked "join" (left open by an earlier run) become "left".
void FixConnectionStatus();

// Seeds the administrator account (role 1) when none exists, with the
// password Admin_password hashed; an empty Admin_password seeds nothing.
void addAdminUser();

// Seeds the demonstration meeting when no meeting with id 1 exists.
void addDemoMeet();

}  // namespace sqldb
