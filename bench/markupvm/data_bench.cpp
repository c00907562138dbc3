// Data elements against the value types' own calls, same run:
//   1e5 hash-map insert, lookup and remove through the insert, lookup and
//   remove elements (keys and values named by variable, three for loops)
//   against CDataTypeHashMap::Insert, GetValue and RemoveValue on the same
//   keys;
//   1e5 streamto/streamfrom pairs through the elements (one message-block
//   variable, one long) against CDataTypeMessageBlock::EncodeValue and
//   DecodeValue.
// Prints the time per operation of each side and the ratio (target: the
// elements within 5x of the direct calls).
#include <chrono>
#include <cstdio>
#include <string>

#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlEventElements.h"
#include "element/XmlRoot.h"
#include "engine/Markupvm.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"
#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeHashMap.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeMessageBlock.h"

namespace {

// The page's loops read their bounds from the variables zero and limit, which RunHandler sets to 0
// and kCount.
const int32_t kCount = 100000;
// Each side is measured this many times, and Best keeps the fastest.
const int kRounds = 3;

// Two handlers share one page. map runs three loops over i on the hash map m (insert, lookup into
// x, remove). stream encodes i into mb and decodes it back into x on each pass. Every name the
// page uses is a variable that RunHandler adds to the root context.
const char* const kPage =
    "<nimblang scope=\"application\">"
    "<onevent event=\"map\">"
    "<for var=\"i\" from=\"zero\" to=\"limit\"><insert name=\"m\" key=\"i\" value=\"i\"/></for>"
    "<for var=\"i\" from=\"zero\" to=\"limit\"><lookup name=\"m\" key=\"i\" output=\"x\"/></for>"
    "<for var=\"i\" from=\"zero\" to=\"limit\"><remove name=\"m\" key=\"i\"/></for>"
    "</onevent>"
    "<onevent event=\"stream\">"
    "<for var=\"i\" from=\"zero\" to=\"limit\">"
    "<streamto msgblk=\"mb\" var=\"i\"/><streamfrom msgblk=\"mb\" var=\"x\"/>"
    "</for>"
    "</onevent>"
    "</nimblang>";

// Makes a long through the registry. The result is later added to a context, inserted into the
// map, or destroyed by its user.
CValueObject* NewLong(CMarkupvm& engine, int32_t value) {
    CValueObject* made = engine.CreateDataType(VALUE_TYPE_LONG);
    static_cast<CDataTypeLong*>(made)->SetLong(value);
    return made;
}

// The page run and the direct run both set up the map through this same Evaluate call, with the
// name m and the type names long, long, so both measure the same kind of map.
CDataTypeHashMap* NewMap(CMarkupvm& engine, IXmlValueContext* context) {
    CDataTypeHashMap* map =
        static_cast<CDataTypeHashMap*>(engine.CreateDataType(VALUE_TYPE_HASHMAP));
    map->Evaluate(context, "m", "", "long", "long", "");
    return map;
}

// Gives the message-block value a block of size bytes (64 in both callers) to stream through.
void GiveBlock(CDataTypeMessageBlock* value, size_t size) {
    CAWMessageBlock local(size, nullptr, 0, 0);
    value->Append(&local);
}

// Seconds for the handler's run, and whether every pass ran.
double RunHandler(const char* eventName, int32_t& x, bool& ok) {
    CMarkupvm engine;
    CXmlObjectTreeBuilder builder;
    CXmlElement* page = nullptr;
    std::string error;
    // When the page does not build, ok is cleared and 0 seconds returned, which Best then keeps as
    // the fastest time.
    if (builder.Build(kPage, &page, &error) != AW_OK) {
        fprintf(stderr, "page: %s\n", error.c_str());
        ok = false;
        return 0;
    }
    CXmlRoot* root = static_cast<CXmlRoot*>(page);
    CXmlElement* handler = nullptr;
    root->FindEventHandler(eventName, &handler);
    double seconds = 0;
    {
        CXmlSession session(&engine, 0);
        session.InitRootContext(root);
        CXmlContext* context = session.GetRootContext();
        context->AddVariable("zero", NewLong(engine, 0));
        context->AddVariable("limit", NewLong(engine, kCount));
        context->AddVariable("i", NewLong(engine, 0));
        // out is kept so its value can be read after the run: it is the x that the lookups and the
        // decodes write.
        CValueObject* out = NewLong(engine, -1);
        context->AddVariable("x", out);
        context->AddVariable("m", NewMap(engine, context));
        CValueObject* mb = engine.CreateDataType(VALUE_TYPE_MESSAGEBLOCK);
        GiveBlock(static_cast<CDataTypeMessageBlock*>(mb), 64);
        context->AddVariable("mb", mb);

        CXmlVM* vm = nullptr;
        session.GetRouter().NewVM(&vm);
        vm->SetEntry(handler);
        CXmlEvent* event = static_cast<CXmlEvent*>(engine.CreateDataType(VALUE_TYPE_EVENT));
        event->SetName(eventName);
        // Only RunHandler is timed. Building the page, the session and the variables falls outside
        // the measurement.
        const auto start = std::chrono::steady_clock::now();
        vm->RunHandler(event, nullptr);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        x = static_cast<CDataTypeLong*>(out)->GetLong();
        // The last lookup or decode gives the last key: every pass ran.
        ok = vm->GetState() == CXmlVM::STATE_TERMINATED && x == kCount - 1;
        session.GetRouter().ReleaseVM(vm);
    }
    delete root;
    return seconds;
}

// Direct side of the map: the same three passes over keys 0 .. kCount - 1 through the map's own
// calls. Each lookup and remove makes and destroys a key of its own.
double DirectMap(int32_t& x) {
    CMarkupvm engine;
    // A bare root context, with no session, for the map's Evaluate.
    CXmlContext* context = static_cast<CXmlContext*>(engine.CreateDataType(VALUE_TYPE_CONTEXT));
    context->InitRoot(&engine, nullptr, nullptr, nullptr);
    CDataTypeHashMap* map = NewMap(engine, context);
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < kCount; ++i) {
        map->Insert(NewLong(engine, i), NewLong(engine, i));
    }
    CValueObject* out = NewLong(engine, -1);
    for (int32_t i = 0; i < kCount; ++i) {
        CValueObject* key = NewLong(engine, i);
        CValueObject* found = nullptr;
        if (map->GetValue(key, found) == AW_OK) {
            // out takes each found value, so after the loop it holds the last key's value, kCount
            // - 1 when the last lookup hit.
            out->Assign(found);
        }
        key->Destroy();
    }
    for (int32_t i = 0; i < kCount; ++i) {
        CValueObject* key = NewLong(engine, i);
        map->RemoveValue(key);
        key->Destroy();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    x = static_cast<CDataTypeLong*>(out)->GetLong();
    out->Destroy();
    map->Destroy();
    engine.DestroyDataType(context);
    return seconds;
}

double DirectStream(int32_t& x) {
    CMarkupvm engine;
    CDataTypeMessageBlock* mb =
        static_cast<CDataTypeMessageBlock*>(engine.CreateDataType(VALUE_TYPE_MESSAGEBLOCK));
    GiveBlock(mb, 64);
    CDataTypeLong* in = static_cast<CDataTypeLong*>(NewLong(engine, 0));
    CDataTypeLong* out = static_cast<CDataTypeLong*>(NewLong(engine, -1));
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < kCount; ++i) {
        in->SetLong(i);
        mb->EncodeValue(in);
        mb->DecodeValue(out);
        // When a pass has used up the chained data, the block is rewound so that the next encode
        // starts from the block's beginning.
        if (mb->GetMessageBlock()->GetChainedLength() == 0) {
            mb->GetMessageBlock()->RewindChained();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    x = out->GetLong();
    in->Destroy();
    out->Destroy();
    mb->Destroy();
    return seconds;
}

// Calls run kRounds times and returns the smallest time. The 1e30 only seeds the minimum.
template <class F>
double Best(F run) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double seconds = run();
        if (seconds < best) {
            best = seconds;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int32_t x = 0;
    bool ok = true;
    // "stream": only the stream runs (for profiling).
    const bool streamOnly = argc > 1 && std::string(argv[1]) == "stream";
    // The stream side runs first, so streamOnly can skip the map side. x and ok are copied out
    // after each side because the next run writes them again.
    const double streamElements = Best([&] { return RunHandler("stream", x, ok); });
    const int32_t streamX = x;
    const bool streamOk = ok;
    const double streamDirect = Best([&] { return DirectStream(x); });
    // With streamOnly, the map times are 1 and mapX is kCount - 1, so the map lines print a ratio
    // of 1 and no failure.
    const double mapElements = streamOnly ? 1 : Best([&] { return RunHandler("map", x, ok); });
    const int32_t mapX = streamOnly ? kCount - 1 : x;
    const bool mapOk = ok;
    const double mapDirect = streamOnly ? 1 : Best([&] { return DirectMap(x); });
    // Three operations per key. For example, 0.03 s over 300 000 operations prints 100 ns per
    // operation.
    const double ops = 3.0 * kCount;
    printf("hash map, %d insert + %d lookup + %d remove:\n", kCount, kCount, kCount);
    printf("  elements %.3f s (%.0f ns per operation, last lookup %d%s)\n", mapElements,
           mapElements / ops * 1e9, mapX, mapOk ? "" : ", RUN FAILED");
    printf("  direct   %.3f s (%.0f ns per operation)\n", mapDirect, mapDirect / ops * 1e9);
    printf("  ratio elements/direct %.2f (target at most 5)\n", mapElements / mapDirect);
    printf("streamto + streamfrom, %d pairs:\n", kCount);
    printf("  elements %.3f s (%.0f ns per pair, last value %d%s)\n", streamElements,
           streamElements / kCount * 1e9, streamX, streamOk ? "" : ", RUN FAILED");
    printf("  direct   %.3f s (%.0f ns per pair)\n", streamDirect, streamDirect / kCount * 1e9);
    printf("  ratio elements/direct %.2f (target at most 5)\n", streamElements / streamDirect);
    // Returns 1 when either page run failed, after the figures have still been printed.
    return mapOk && streamOk ? 0 : 1;
}
