// The operations that act on no started session: they make one, choose
// one, encode one, or need none (state/session.h's head tells the naming).
#pragma once

#include <string>
#include <vector>

namespace tesk::ops {

// -- Sessions: login, logout, sessions, switch (ops/session.cc).

// Logs in with (bucket, operator, password) when args holds three, else with
// the answers to the prompts; the session becomes the stored current one.
void Login(const std::vector<std::string>& args);
// Forgets the current session, in the stored list too.
void Logout();
// Lists the stored sessions, the current one marked.
void Sessions();
// Makes the first stored session of bucket name current.
void Switch(const std::string& name);

// Asks for bucket, operator and password, prompting on promptFd. The
// password is read without echo on a terminal, else it is the next line of
// standard input (so scripts need not put it in the argument list). A
// failed or empty password read ends the run before any request.
void askCredentials(const std::string& command, int promptFd, std::string* bucket, std::string* op,
                    std::string* password);

// -- The auth string: auth (ops/auth.cc).

// Prints the auth string of (bucket, operator, password) from args, or from
// the answers to the prompts when args is empty.
void Auth(std::vector<std::string> args);

// -- The synchronisation database: get-db, clean-db (ops/db.cc).

// Prints the record of (local, remote), or "null".
void GetDB(const std::string& local, const std::string& remote);
// Deletes the records below the two prefixes.
void CleanDB(const std::string& localPrefix, const std::string& remotePrefix);

// -- Self-upgrade: upgrade (ops/upgrade.cc).

// Prints its progress, ends the process on failure.
void Upgrade();

// -- Shared by post and purge (ops/post.cc).

// The whole content of a local file; a failure ends the process.
std::string readWholeFile(const std::string& path);

}  // namespace tesk::ops
