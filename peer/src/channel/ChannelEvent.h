#pragma once
// What a channel tells its owner, and the owner its listener, about the
// channel's life.

enum class ChannelEvent {
  LoggedIn,  // the server accepted the channel's login
  Gone,      // the channel closed and its owner dropped it
};
