#pragma once
// The message of the error a call raises, for tests that check the text.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "common/error.h"

namespace tidoran::test {

// The message of the E that `call` throws; the test fails when it throws nothing (another error
// leaves the test as it is).
template <class E = Exception, class F>
std::string ErrorOf(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no " << typeid(E).name() << " was thrown";
    return {};
}

}  // namespace tidoran::test
