// A fresh machine, registry and network state for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dpmi.h"
#include "modreg.h"
#include "net.h"
#include "nw.h"
#include "nwfake.h"
#include "realmode.h"

class NetMachine : public ::testing::Test {
public:
    // Copies the text with its NUL into real-mode memory. The span is requested for the full
    // length, so text and terminator must both fit.
    static void putText(uint16_t seg, uint16_t off, const char* text) {
        std::memcpy(dosint::realSpan(seg, off, std::strlen(text) + 1), text, std::strlen(text) + 1);
    }

protected:
    void SetUp() override { fresh(); }
    void TearDown() override {
        // Runs while the test's seams are still set; they go back to their defaults afterwards.
        fresh();
        netSetSeams(NetSeams{});
    }
    static void fresh() {
        netResetForTest();
        nw::fakeDisable();
        // The buffer is given back while the machine it came from still exists. The new machine
        // then gets its own.
        dpmiFreeDosBuffer();
        modreg::clearRegistry();
        dosint::configure(dosint::Machine{});
        ASSERT_EQ(dpmiAllocDosBuffer(), 0);
    }
    // Answers INT 2Fh D701h with this interrupt number.
    static int vendorInterrupt(uint16_t number) {
        return dosint::addHandler([number](uint8_t n, dosint::RealRegs& r) {
            // Other requests return false and stay open to further handlers.
            if (n != 0x2F || dosint::lo(r.eax) != 0xD701) return false;
            dosint::setLo(r.ebx, number);
            return true;
        });
    }
    static std::string textAt(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p)); }
};
