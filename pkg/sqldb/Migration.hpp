#pragma once
// Start-up: schema migration and seeding.
namespace sqldb {

// Called once at start-up after the configuration is loaded: opens the
// database (GetDb), migrates every table, then runs FixConnectionStatus,
// addAdminUser and addDemoMeet. Stops the process when the database cannot be
// opened or the last table (RecordDbItem) fails to migrate.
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
