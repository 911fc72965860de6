// The registry: every command, one line each, in the order help lists
// them. X(Name) stands for the description New<Name>Command() that the
// command's family file under commands/ defines.
#pragma once

#define TESK_COMMANDS(X) \
  X(Login)               \
  X(Logout)              \
  X(ListSessions)        \
  X(SwitchSession)       \
  X(Info)                \
  X(Cd)                  \
  X(Pwd)                 \
  X(Mkdir)               \
  X(Ls)                  \
  X(Tree)                \
  X(Get)                 \
  X(Put)                 \
  X(Upload)              \
  X(Rm)                  \
  X(Sync)                \
  X(Auth)                \
  X(Post)                \
  X(Purge)               \
  X(GetDB)               \
  X(CleanDB)             \
  X(Upgrade)             \
  X(Mv)                  \
  X(Cp)                  \
  X(Du)                  \
  X(Check)               \
  X(Cat)                 \
  X(Mount)               \
  /* one line a command, above this one */
