// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// One program, two kinds of object: cpp_mixed_link_exceptions.cpp is built
// with exceptions, cpp_mixed_link_noexceptions.cpp without, and both make
// synchronous calls with the same callable type, so that each instantiates
// the header's templates for it. Linked in either order, each object must
// keep its own mode's behaviour (tests/CMakeLists.txt builds both orders).
#ifndef DAEMONKIT_TESTS_CPP_MIXED_LINK_H
#define DAEMONKIT_TESTS_CPP_MIXED_LINK_H

#include <daemonkit/daemonkit.hpp>

// The callable both objects use; what it runs is given by each object.
struct Task {
  int (*body)(int);
  int argument;
  int operator()() const { return body(argument); }
};

// 0 when the calls made from the object without exceptions gave what they
// should; otherwise the number of the first that did not.
int calls_without_exceptions(daemonkit::CommandQueue &queue);

#endif  // DAEMONKIT_TESTS_CPP_MIXED_LINK_H
