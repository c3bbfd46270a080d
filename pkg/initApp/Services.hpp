#pragma once
// Everything that lives as long as the process: built by Start in start-up
// order (the members below, top to bottom), stopped in reverse order when the
// record goes. Each service is lent to the accessor its package's callers use
// (sqldb::GetDb, sqldb::chatWriter, meeting::GetStorage, MeetService::Store,
// meeting::Go, meeting::NodeMaster, webserver::Passwords, ...) for exactly the
// record's life; a use outside it stops the process naming the accessor.
//
// The threads of the process and their owners:
//
//   main thread            app::Run: start-up, then I/O context 0 until the listener stops
//   signal watcher         detached (initApp::StartSignalWatcher), started before any other thread
//                          so that all inherit its signal mask; on SIGINT/SIGTERM it writes the
//                          queued chat rows and ends the process with status 1
//   media server task      detached (initApp::Start): the embedded or external media server
//   optimizer task         detached: waits for the local optimizer child process
//   delayed log set-up     detached: 3 seconds, then the log switches to its file, and ends
//   status writer          1 thread from its first write, this record (statuses)
//   chat writer            1 thread from its first row, this record (chats)
//   hub handlers           2 x cores (at least 4), this record (hub), from StartRealtimeNode
//   I/O threads            cores - 1 beside the main thread, this record (io), while the
//                          server runs (app::setupHttpServer)
//   background workers     4, this record (background)
//   dispatchers            cores, a supervisor and spares while handlers wait, this record
//                          (dispatchers)
//   store clean-up         1 thread, this record (store)
//   password workers       half the cores (1 or 2), this record (passwords)
//   API request workers    max(16, 4 x cores), this record (requestWorkers)
//   conversion workers     upload_file.convert_workers (default: cores), this record
//                          (conversions); each waits for one soffice or mutool run at a time
//   ACME worker            1, the certificate manager made by app::setupHttpServer
//   gzip worker            1, the front end's file server in the route table; it and the
//                          ACME worker end when the server's objects go, with io at the latest
//   whiteboard savers     4, this record (boardSavers); stopping it stops every board's save
//                          timer and writes the queued saves
//   log flusher            the logger, started first and stopped last, after main returns
//
// Who outlives whom: a service is built after everything it uses and stopped
// before it. The hub node is made early (no threads) because the I/O contexts
// and the broadcast target refer to it, runs once the store exists, and is shut
// down before the store its handlers use; the I/O contexts are freed only after
// every thread that might still touch a connection has stopped.
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "lib/db/Database.hpp"
#include "lib/http/IoContexts.hpp"
#include "lib/lifetime/Lent.hpp"
#include "lib/realtime/Node.hpp"
#include "pkg/MeetService/DispatchPool.hpp"
#include "pkg/MeetService/MeetStore.hpp"
#include "pkg/convert/ConversionQueue.hpp"
#include "pkg/meeting/Background.hpp"
#include "pkg/meeting/Extensions.hpp"
#include "pkg/meeting/NodeMaster.hpp"
#include "pkg/meeting/Storage.hpp"
#include "pkg/record/EmbeddedRecorder.hpp"
#include "pkg/sqldb/ChatWriter.hpp"
#include "pkg/sqldb/ParticipantRepository.hpp"
#include "pkg/webserver/LoginThrottle.hpp"
#include "pkg/webserver/PasswordPool.hpp"
#include "pkg/whiteboard/SaveWorkers.hpp"
#include "pkg/whiteboard/Services.hpp"

namespace initApp {

class Services {
  public:
    // Opens and migrates the database and starts every service in the order of
    // the members. The settings must be loaded and the signal watcher running.
    Services();
    // Stops every service in reverse order; the I/O contexts must have stopped.
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    realtime::Node& hub() { return *hub_; }
    http::IoContexts& io() { return *io_; }

  private:
    lifetime::Lent<db::Database> database_;                   // no threads: pooled sessions
    lifetime::Lent<sqldb::participantRepository> statuses_;   // writes to the database
    lifetime::Lent<sqldb::ChatWriter> chats_;                 // writes to the database
    lifetime::Lent<meeting::Storage> storage_;                // over the three above
    lifetime::Lent<meeting::Extensions> hooks_;               // no feature plugged in
    lifetime::Lent<whiteboard::Services> boards_;             // the boards' queries, optimizer
    lifetime::Lent<whiteboard::SaveWorkers> boardSavers_;     // the boards' saves: all above
    std::unique_ptr<realtime::Node> hub_;                     // threads from StartRealtimeNode
    std::unique_ptr<http::IoContexts> io_;                    // connections refer to the hub
    lifetime::Lent<meeting::ChannelPublisher> broadcasts_;    // the hub as broadcast target
    lifetime::Lent<meeting::BackgroundPool> background_;      // writers, broadcasts
    std::unique_ptr<MeetService::DispatchPool> dispatchers_;  // runs handlers: all of the above
    lifetime::Lent<MeetService::MeetStoreMd> store_;          // posts to the dispatchers
    lifetime::Lent<webserver::LoginThrottle> logins_;
    lifetime::Lent<webserver::PasswordPool> passwords_;
    lifetime::Lent<boost::asio::thread_pool> requestWorkers_;  // API requests: all of the above
    lifetime::Lent<convert::ConversionQueue> conversions_;     // uploads: store, database, hub
    std::unique_ptr<record::EmbeddedRecorder> recorder_;  // a child process; null unless embedded
};

}  // namespace initApp
