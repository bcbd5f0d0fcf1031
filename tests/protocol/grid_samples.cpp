/*
 * Builds one table of filled grid messages, each stored next to the octets it has to encode to in
 * the current and in the legacy form. gridSamples() creates a message through make, which lets a
 * lambda set its fields, and a local helper turns the two hex texts into octets and appends the
 * result. Union messages take their content from alternative, whose raw pointer passes to the
 * message's own holder. Both protocols number their messages from the same first tag, so 60 80
 * opens a GMRequestSecretNegotiate in one and an RPCARGS_getVersion in the other; a sample is
 * therefore readable only with the protocol stored beside it.
 */
#include "tests/protocol/grid_samples.h"

#include "tests/protocol/test_util.h"

namespace protocol::test {

// The octets are passed on as they stand, most significant first and with no sign octet added, so
// {0x01, 0x00} makes 256.
security::BigNum bigNum(const std::vector<uint8_t>& magnitude) {
    security::BigNum n;
    n.setBytes(magnitude.data(), magnitude.size());
    return n;
}

namespace {

// C has to be named by the caller, while F is deduced from the lambda. The fields are set while
// the concrete type is still known; after the return only the BerValue base is visible, which lets
// one table hold every message class.
template <typename C, typename F>
std::unique_ptr<BerValue> make(F fill) {
    auto m = std::make_unique<C>();
    fill(*m);
    return m;
}

// The result is an owning raw pointer, so a caller has to hand it to an owner at once. Here it
// goes straight into the reset() of a message's result or which, and nothing else deletes it.
template <typename C, typename F>
C* alternative(F fill) {
    auto* a = new C();
    fill(*a);
    return a;
}

// Makes one element for a GetNextSuccessList. An empty version is not left out on the wire: it
// still takes the two octets 04 00, or 16 00 in the legacy form.
Owned<GetNextSuccess> entry(const char* id, const char* version) {
    Owned<GetNextSuccess> e(new GetNextSuccess());
    e->id = id;
    e->version = version;
    return e;
}

}  // namespace

// Every call builds new messages, so a caller may change or move out what it gets. In the texts,
// 80 is the indefinite length and 00 00 closes the innermost open value. The legacy form differs
// only in the tags of strings, sequences and union alternatives; a message with none of these
// passes nullptr for its legacy text.
std::vector<GridSample> gridSamples() {
    const BerProtocol* grid = &gridProtocol::instance();
    const BerProtocol* rpc = &gridrpcProtocol::instance();
    std::vector<GridSample> out;
    // legacy null: the same octets in both forms.
    auto add = [&](const char* label, const BerProtocol* protocol,
                   std::unique_ptr<BerValue> message, const char* current, const char* legacy) {
        // The message has to be moved, since a unique_ptr cannot be copied. Both octet vectors are
        // filled even when the two forms agree, so a reader of the table needs no special case.
        out.push_back(GridSample{label, protocol, std::move(message), hex(current),
                                 hex(legacy != nullptr ? legacy : current)});
    };

    // gridProtocol.
    add("GMRequestSecretNegotiate", grid, make<GMRequestSecretNegotiate>([](auto& m) {
            // 1700000000 is 0x6553F100. Its top bit is clear, so four content octets are enough.
            m.initTime = 1700000000;
            m.nonce = bigNum({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
        }),
        "60 80 02 04 65 53 F1 00 02 08 01 23 45 67 89 AB CD EF 00 00", nullptr);
    add("GMAcceptSecretNegotiate", grid, make<GMAcceptSecretNegotiate>([](auto& m) {
            // Unsigned values with the top bit set get a leading zero octet, or they would read
            // back as negative: 4294967295 becomes 00 FF FF FF FF and 128 becomes 00 80. The nonce
            // is a bare magnitude and gets none, although it starts with FE.
            m.initTime = 4294967295u;
            m.peerInitTime = 128;
            m.nonce = bigNum({0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10});
        }),
        "61 80 02 05 00 FF FF FF FF 02 02 00 80 02 08 FE DC BA 98 76 54 32 10 00 00", nullptr);
    // A big number that was never set is still written, as one zero octet: 02 01 00.
    add("GMNonceAck", grid, make<GMNonceAck>([](auto&) {}), "62 80 02 01 00 00 00", nullptr);
    // The big number 0x80 stays a single octet, in contrast to the plain integer 128, which takes
    // 00 80. A change to the padding of either kind shows up here.
    add("GMSecretNegotiate", grid,
        make<GMSecretNegotiate>([](auto& m) { m.offer = bigNum({0x80}); }),
        "63 80 02 01 80 02 00 00 00", nullptr);
    add("GMSecretNegotAck", grid, make<GMSecretNegotAck>([](auto& m) {
            m.offer = bigNum({0x01, 0x00});
            m.signature = bigNum({0x7F});
        }),
        "64 80 02 02 01 00 02 01 7F 00 00", nullptr);
    // Strings carry tag 04 in the current form and 16 in the legacy one; length and content are
    // the same.
    add("GMEchoRequest", grid, make<GMEchoRequest>([](auto& m) { m.token = "abc"; }),
        "65 80 04 03 61 62 63 00 00", "65 80 16 03 61 62 63 00 00");
    // An unset token is written with length zero rather than skipped, which keeps the fields in
    // their places.
    add("GMEchoReply", grid, make<GMEchoReply>([](auto&) {}), "66 80 04 00 00 00",
        "66 80 16 00 00 00");
    add("RPC_CookieRequest", grid, make<RPC_CookieRequest>([](auto& m) { m.nonce = 5; }),
        "67 80 02 01 05 00 00", nullptr);
    add("RPC_CookieReply", grid, make<RPC_CookieReply>([](auto& m) {
            // The two values sit on either side of the sign bit: 0x12345678 fits in four octets,
            // 0x9ABCDEF0 needs a fifth, leading zero.
            m.nonce = 0x12345678;
            m.cookie = 0x9ABCDEF0;
        }),
        "68 80 02 04 12 34 56 78 02 05 00 9A BC DE F0 00 00", nullptr);
    add("RPC_CallRequest", grid, make<RPC_CallRequest>([](auto& m) {
            m.function = 65535;
            // The explicit length is needed because the content holds zero octets; built from the
            // literal alone, the string would end after 60 80.
            m.args = std::string("\x60\x80\x00\x00", 4);
            m.channel = 7;
            // 300 is 1 * 256 + 44, hence 01 2C.
            m.cookie = 300;
        }),
        "69 80 02 03 00 FF FF 04 04 60 80 00 00 02 01 07 02 02 01 2C 00 00",
        "69 80 02 03 00 FF FF 16 04 60 80 00 00 02 01 07 02 02 01 2C 00 00");
    add("RPC_CallReply", grid, make<RPC_CallReply>([](auto& m) {
            m.channel = 7;
            m.retval = "ok";
        }),
        "6A 80 02 01 07 04 02 6F 6B 00 00", "6A 80 02 01 07 16 02 6F 6B 00 00");
    add("RPC_Error", grid, make<RPC_Error>([](auto& m) {
            m.channel = 1;
            m.code = 2;
            m.text = "gone";
        }),
        "6B 80 02 01 01 02 01 02 04 04 67 6F 6E 65 00 00",
        "6B 80 02 01 01 02 01 02 16 04 67 6F 6E 65 00 00");
    // The lowest value with bit 31 set, so five octets go out: 00 80 00 00 00.
    add("RPC_InProgress", grid, make<RPC_InProgress>([](auto& m) { m.channel = 0x80000000u; }),
        "6C 80 02 05 00 80 00 00 00 00 00", nullptr);
    add("RPC_Ack", grid, make<RPC_Ack>([](auto& m) {
            m.channel = 9;
            m.flags = 1;
        }),
        "6D 80 02 01 09 02 01 01 00 00", nullptr);
    // 255 would fit in one octet as a magnitude, but FF alone means -1, so it is written as 00 FF.
    add("RPC_BadCookie", grid, make<RPC_BadCookie>([](auto& m) { m.channel = 255; }),
        "6E 80 02 02 00 FF 00 00", nullptr);

    // gridrpcProtocol.
    add("RPCARGS_getVersion", rpc, make<RPCARGS_getVersion>([](auto&) {}), "60 80 00 00", nullptr);
    add("RPCRET_getVersion", rpc, make<RPCRET_getVersion>([](auto& m) { m.version = 1; }),
        "61 80 02 01 01 00 00", nullptr);
    add("RPCARGS_getRoot", rpc, make<RPCARGS_getRoot>([](auto& m) { m.path = "a.b"; }),
        "62 80 04 03 61 2E 62 00 00", "62 80 16 03 61 2E 62 00 00");
    // The first alternative is wrapped in A0, a context tag, in the current form and in 60, an
    // application tag, in the legacy one. Of the two closing 00 00 pairs, the first ends the
    // alternative and the second the message.
    add("RPCRET_getRoot_GetRootSuccess", rpc, make<RPCRET_getRoot>([](auto& m) {
            m.result.reset(alternative<GetRootSuccess>([](auto& a) { a.rootId = "1.2.3"; }));
        }),
        "63 80 A0 80 04 05 31 2E 32 2E 33 00 00 00 00",
        "63 80 60 80 16 05 31 2E 32 2E 33 00 00 00 00");
    // Only error is set, yet 02 01 00 comes before it: an integer field left alone is still
    // written, as zero.
    add("RPCRET_getRoot_GetRootFailure", rpc, make<RPCRET_getRoot>([](auto& m) {
            m.result.reset(alternative<GetRootFailure>([](auto& a) { a.error = 3; }));
        }),
        "63 80 A1 80 02 01 00 0A 01 03 00 00 00 00", "63 80 61 80 02 01 00 0A 01 03 00 00 00 00");
    add("RPCARGS_getNext", rpc, make<RPCARGS_getNext>([](auto& m) {
            m.mountId = "1.2.3";
            m.count = 128;
            m.after = "1.2.9";
        }),
        "64 80 04 05 31 2E 32 2E 33 02 02 00 80 04 05 31 2E 32 2E 39 00 00",
        "64 80 16 05 31 2E 32 2E 33 02 02 00 80 16 05 31 2E 32 2E 39 00 00");
    // Three constructed values are nested inside the message: the alternative, its list and the
    // entry. The text thus ends in four 00 00 pairs, after the 04 00 of the second entry's empty
    // version. The legacy form uses 20 instead of 30 for both the list and its entries.
    add("RPCRET_getNext_GetNextSuccessList", rpc, make<RPCRET_getNext>([](auto& m) {
            m.result.reset(alternative<GetNextSuccessList>([](auto& a) {
                a.entries.push_back(entry("1.2.4", "12.1.345"));
                a.entries.push_back(entry("1.2.5", ""));
            }));
        }),
        "65 80 A0 80 30 80 30 80 04 05 31 2E 32 2E 34 04 08 31 32 2E 31 2E 33 34 35 00 00 "
        "30 80 04 05 31 2E 32 2E 35 04 00 00 00 00 00 00 00 00 00",
        "65 80 60 80 20 80 20 80 16 05 31 2E 32 2E 34 16 08 31 32 2E 31 2E 33 34 35 00 00 "
        "20 80 16 05 31 2E 32 2E 35 16 00 00 00 00 00 00 00 00 00");
    // An empty list keeps its own sequence, 30 80 00 00, inside the alternative, so it stays
    // distinct from an alternative without any content.
    add("RPCRET_getNext_EmptyList", rpc,
        make<RPCRET_getNext>([](auto& m) { m.result.reset(new GetNextSuccessList()); }),
        "65 80 A0 80 30 80 00 00 00 00 00 00", "65 80 60 80 20 80 00 00 00 00 00 00");
    add("RPCRET_getNext_GetNextFailure", rpc, make<RPCRET_getNext>([](auto& m) {
            m.result.reset(alternative<GetNextFailure>([](auto& a) {
                a.code = 5;
                a.error = 2;
            }));
        }),
        "65 80 A1 80 02 01 05 0A 01 02 00 00 00 00", "65 80 61 80 02 01 05 0A 01 02 00 00 00 00");
    add("RPCARGS_get", rpc, make<RPCARGS_get>([](auto& m) {
            m.mountId = "1.2.3";
            m.id = "1.2.4";
        }),
        "66 80 04 05 31 2E 32 2E 33 04 05 31 2E 32 2E 34 00 00",
        "66 80 16 05 31 2E 32 2E 33 16 05 31 2E 32 2E 34 00 00");
    // The properties are a finished message carried as string content. Only the wrapping tag
    // changes between the forms, 04 to 16; the inner 76 80 30 80 is the same in both. The 04 00 in
    // front of it is a string field left unset.
    add("RPCRET_get_GetSuccess", rpc, make<RPCRET_get>([](auto& m) {
            m.result.reset(alternative<GetSuccess>([](auto& a) {
                a.id = "1.2.4";
                a.className = "Node";
                a.version = "7.1.9";
                // An empty GridPropertyList, as the client protocol encodes it.
                a.properties = std::string("\x76\x80\x30\x80\x00\x00\x00\x00", 8);
            }));
        }),
        "67 80 A0 80 04 05 31 2E 32 2E 34 04 04 4E 6F 64 65 04 05 37 2E 31 2E 39 04 00 "
        "04 08 76 80 30 80 00 00 00 00 00 00 00 00",
        "67 80 60 80 16 05 31 2E 32 2E 34 16 04 4E 6F 64 65 16 05 37 2E 31 2E 39 16 00 "
        "16 08 76 80 30 80 00 00 00 00 00 00 00 00");
    // The second integer, 02 01 00, is a field left unset between type and error.
    add("RPCRET_get_GetFailure", rpc, make<RPCRET_get>([](auto& m) {
            m.result.reset(alternative<GetFailure>([](auto& a) {
                a.type = 1;
                a.error = 1;
            }));
        }),
        "67 80 A1 80 02 01 01 02 01 00 0A 01 01 00 00 00 00",
        "67 80 61 80 02 01 01 02 01 00 0A 01 01 00 00 00 00");
    // The union sits in the middle of this message: after mountId, and closed by its own 00 00
    // before properties follows. The unset properties give the 04 00 near the end.
    add("RPCARGS_put_PutUpdate", rpc, make<RPCARGS_put>([](auto& m) {
            m.mountId = "1.2.3";
            m.which.reset(alternative<PutUpdate>([](auto& a) {
                a.id = "1.2.4";
                a.version = "7.1.9";
            }));
        }),
        "68 80 04 05 31 2E 32 2E 33 A0 80 04 05 31 2E 32 2E 34 04 05 37 2E 31 2E 39 00 00 "
        "04 00 00 00",
        "68 80 16 05 31 2E 32 2E 33 60 80 16 05 31 2E 32 2E 34 16 05 37 2E 31 2E 39 00 00 "
        "16 00 00 00");
    add("RPCARGS_put_PutCreate", rpc, make<RPCARGS_put>([](auto& m) {
            m.mountId = "1.2.3";
            m.which.reset(alternative<PutCreate>([](auto& a) {
                a.parentId = "1.2.3";
                a.className = "Check";
            }));
            // Belongs to the outer message, so its 04 01 50 comes after the 00 00 that closes the
            // PutCreate.
            m.properties = "P";
        }),
        "68 80 04 05 31 2E 32 2E 33 A1 80 04 05 31 2E 32 2E 33 04 05 43 68 65 63 6B 00 00 "
        "04 01 50 00 00",
        "68 80 16 05 31 2E 32 2E 33 61 80 16 05 31 2E 32 2E 33 16 05 43 68 65 63 6B 00 00 "
        "16 01 50 00 00");
    // PutDelete has the same two fields as PutUpdate above, so the tag alone tells a deletion from
    // an update: A2 against A0, or 62 against 60.
    add("RPCARGS_put_PutDelete", rpc, make<RPCARGS_put>([](auto& m) {
            m.mountId = "1.2.3";
            m.which.reset(alternative<PutDelete>([](auto& a) {
                a.id = "1.2.4";
                a.version = "7.1.9";
            }));
        }),
        "68 80 04 05 31 2E 32 2E 33 A2 80 04 05 31 2E 32 2E 34 04 05 37 2E 31 2E 39 00 00 "
        "04 00 00 00",
        "68 80 16 05 31 2E 32 2E 33 62 80 16 05 31 2E 32 2E 34 16 05 37 2E 31 2E 39 00 00 "
        "16 00 00 00");
    add("RPCRET_put_PutSuccess", rpc, make<RPCRET_put>([](auto& m) {
            m.result.reset(alternative<PutSuccess>([](auto& a) {
                a.id = "1.2.4";
                a.version = "7.1.10";
                a.status = 16;
            }));
        }),
        "69 80 A0 80 04 05 31 2E 32 2E 34 04 06 37 2E 31 2E 31 30 02 01 10 00 00 00 00",
        "69 80 60 80 16 05 31 2E 32 2E 34 16 06 37 2E 31 2E 31 30 02 01 10 00 00 00 00");
    add("RPCRET_put_PutFailure", rpc, make<RPCRET_put>([](auto& m) {
            m.result.reset(alternative<PutFailure>([](auto& a) {
                a.code = 4;
                a.error = 2;
                a.conflictId = "1.2.8";
            }));
        }),
        "69 80 A1 80 02 01 04 0A 01 02 04 05 31 2E 32 2E 38 00 00 00 00",
        "69 80 61 80 02 01 04 0A 01 02 16 05 31 2E 32 2E 38 00 00 00 00");
    // Puts nearly every kind of field into one message. state goes out as an enumerated value, tag
    // 0A, while dataType and fragment are integers, tag 02.
    add("RPCARGS_tsdbAppend", rpc, make<RPCARGS_tsdbAppend>([](auto& m) {
            m.mountId = "1.2.3";
            m.id = "1.2.4";
            // A signed field: -1 is the single octet FF, with no padding.
            m.dataType = -1;
            m.data = "\x01\x02";
            m.fragment = 3;
            // True is written as 01, not FF.
            m.last = true;
            m.state = 2;
            m.text = "t";
            m.propertyName = "tsdbIndex";
        }),
        "6A 80 04 05 31 2E 32 2E 33 04 05 31 2E 32 2E 34 02 01 FF 04 02 01 02 02 01 03 "
        "01 01 01 0A 01 02 04 01 74 04 09 74 73 64 62 49 6E 64 65 78 00 00",
        "6A 80 16 05 31 2E 32 2E 33 16 05 31 2E 32 2E 34 02 01 FF 16 02 01 02 02 01 03 "
        "01 01 01 0A 01 02 16 01 74 16 09 74 73 64 62 49 6E 64 65 78 00 00");
    // An alternative without fields still writes its tag and end, as these octets alone tell the
    // receiver of success.
    add("RPCRET_tsdbAppend_TsdbAppendSuccess", rpc,
        make<RPCRET_tsdbAppend>([](auto& m) { m.result.reset(new TsdbAppendSuccess()); }),
        "6B 80 A0 80 00 00 00 00", "6B 80 60 80 00 00 00 00");
    add("RPCRET_tsdbAppend_TsdbAppendFailure", rpc, make<RPCRET_tsdbAppend>([](auto& m) {
            m.result.reset(alternative<TsdbAppendFailure>([](auto& a) {
                a.code = 9;
                a.error = 2;
            }));
        }),
        "6B 80 A1 80 02 01 09 0A 01 02 00 00 00 00", "6B 80 61 80 02 01 09 0A 01 02 00 00 00 00");
    add("RPCARGS_fullsyncStart", rpc,
        make<RPCARGS_fullsyncStart>([](auto& m) { m.mountId = "1.2.3"; }),
        "6C 80 04 05 31 2E 32 2E 33 00 00", "6C 80 16 05 31 2E 32 2E 33 00 00");
    add("RPCRET_fullsyncStart", rpc, make<RPCRET_fullsyncStart>([](auto& m) {
            // 1234 is 4 * 256 + 210, hence 04 D2.
            m.build = 1234;
            m.error = 1;
        }),
        "6D 80 02 02 04 D2 0A 01 01 00 00", nullptr);
    add("RPCARGS_notify", rpc, make<RPCARGS_notify>([](auto& m) {
            m.mountId = "1.2.3";
            m.id = "1.2.4";
        }),
        "6E 80 04 05 31 2E 32 2E 33 04 05 31 2E 32 2E 34 00 00",
        "6E 80 16 05 31 2E 32 2E 33 16 05 31 2E 32 2E 34 00 00");
    // The enumerated field left unset goes out as 0A 00, with no content octet, whereas unset
    // integers in the samples above give 02 01 00.
    add("RPCRET_notify", rpc, make<RPCRET_notify>([](auto&) {}), "6F 80 0A 00 00 00", nullptr);
    // The tags go from 6F straight to 72: no sample uses application numbers 16 and 17.
    add("RPCARGS_getStationInfo", rpc, make<RPCARGS_getStationInfo>([](auto&) {}), "72 80 00 00",
        nullptr);
    add("RPCRET_getStationInfo", rpc, make<RPCRET_getStationInfo>([](auto& m) {
            m.name = "st";
            m.major = 5;
            m.minor = 4;
            m.patch = 3;
            m.build = 2020;
        }),
        "73 80 04 02 73 74 02 01 05 02 01 04 02 01 03 02 02 07 E4 00 00",
        "73 80 16 02 73 74 02 01 05 02 01 04 02 01 03 02 02 07 E4 00 00");
    add("RPCARGS_infoSatsyncState", rpc, make<RPCARGS_infoSatsyncState>([](auto& m) {
            m.mountId = "1.2.3";
            m.state = 4;
        }),
        "74 80 04 05 31 2E 32 2E 33 0A 01 04 00 00", "74 80 16 05 31 2E 32 2E 33 0A 01 04 00 00");
    add("RPCRET_infoSatsyncState", rpc, make<RPCRET_infoSatsyncState>([](auto& m) { m.error = 1; }),
        "75 80 0A 01 01 00 00", nullptr);
    add("RPCARGS_checkinNotify", rpc, make<RPCARGS_checkinNotify>([](auto& m) {
            m.mountId = "1.2.3";
            m.id = "1.2.4";
            m.checkinTime = 1700000000;
        }),
        "76 80 04 05 31 2E 32 2E 33 04 05 31 2E 32 2E 34 02 04 65 53 F1 00 00 00",
        "76 80 16 05 31 2E 32 2E 33 16 05 31 2E 32 2E 34 02 04 65 53 F1 00 00 00");
    // Here error comes before code, the reverse of the failure alternatives above, so the octets
    // start with 0A and not 02.
    add("RPCRET_checkinNotify", rpc, make<RPCRET_checkinNotify>([](auto& m) {
            m.error = 2;
            m.code = 7;
        }),
        "77 80 0A 01 02 02 01 07 00 00", nullptr);
    return out;
}

}  // namespace protocol::test
