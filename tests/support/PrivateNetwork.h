#pragma once
// A network of the test program's own: on Linux, with the privilege for it,
// the process moves into a new network namespace whose only interface is a
// loopback brought up here. Whatever the tests send there, multicast
// included, reaches nobody else, and ports taken there take nothing from
// the machine. Elsewhere (the Windows build under wine) the run is private
// when the runner says so: VELINOR_PRIVATE_NETWORK=1, set by the wine test
// runner when it put itself in a namespace of its own.
namespace vtest {

/// Call first thing in main, before any thread exists. True when the
/// process now has a network of its own.
bool enterPrivateNetwork();
/// What the call above returned.
bool inPrivateNetwork();

}  // namespace vtest
