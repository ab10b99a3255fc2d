// The store and a captcha's life: one attempt per answer, drawing without using
// up, collection after the threshold with its exact expiry boundary, and many
// threads at once.
#include "captcha/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "captcha/random.h"
#include "captcha/store_testing.h"

namespace captcha {
namespace {

using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A store with a clock the test sets, installed as globalStore.
class StoreTest : public ::testing::Test {
  protected:
    void use(int64_t collectNum, int64_t expirationNs) {
        store = NewMemoryStoreWithClock(collectNum, nanoseconds(expirationNs),
                                        [this] { return TimePoint(nanoseconds(now.load())); });
        SetCustomStore(store);
    }
    void SetUp() override { use(CollectNum, Expiration.count()); }
    void TearDown() override { SetCustomStore(NewMemoryStore(CollectNum, Expiration)); }

    void set(const std::string& id, Digits d = {1, 2, 3}) { store->Set(id, std::move(d)); }
    bool answerable(const std::string& id) { return store->Get(id, false).has_value(); }
    void waitCollections() { WaitForCollections(*store); }

    std::atomic<int64_t> now{1000};
    std::shared_ptr<Store> store;
};

std::string key(std::string_view prefix, int i) {
    std::string s(prefix);
    s += std::to_string(i);
    return s;
}

std::string sinkImage(std::string_view id, base::Error* err, int64_t w = 240, int64_t h = 80) {
    std::string out;
    *err = WriteImage(
        [&](std::string_view b) {
            out.append(b);
            return base::Error();
        },
        id, w, h);
    return out;
}

TEST_F(StoreTest, NewLenStoresDigitsUnderAFreshIdentifier) {
    const std::string id = NewLen(6);
    EXPECT_EQ(id.size(), 20u);
    std::optional<Entry> e = store->Get(id, false);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->digits.size(), 6u);
    EXPECT_TRUE(Verify(id, e->digits));
    EXPECT_FALSE(Verify(id, e->digits));  // a second attempt, even after a right one

    EXPECT_THROW(NewLen(-1), std::runtime_error);
}

// Which calls use a captcha up (stored digits 1, 2, 3).
TEST_F(StoreTest, AnswerTable) {
    struct Case {
        const char* answer;
        bool result;
        bool usedUp;
    };
    const Case cases[] = {
        {"123", true, true},         {" 1 2 3 ", true, true}, {"1,2,3", true, true},
        {",1, 2,,3 ,", true, true},  {"124", false, true},    {"12", false, true},
        {"1234", false, true},       {"", false, false},      {" , ,", false, false},
        {"12a", false, false},       {"-123", false, false},  {"1.23", false, false},
        {"1\xd9\xa3", false, false}, {"123\n", false, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string id = key("id", i++);
        set(id);
        EXPECT_EQ(VerifyString(id, c.answer), c.result) << '"' << c.answer << '"';
        EXPECT_EQ(answerable(id), !c.usedUp) << '"' << c.answer << '"';
    }
}

TEST_F(StoreTest, VerifyDigits) {
    set("a");
    EXPECT_FALSE(Verify("a", {}));  // empty: refused, nothing used up
    EXPECT_TRUE(answerable("a"));
    EXPECT_FALSE(Verify("a", {1, 2, 4}));
    EXPECT_FALSE(answerable("a"));
    EXPECT_FALSE(Verify("a", {1, 2, 3}));
    EXPECT_FALSE(Verify("unknown", {1, 2, 3}));

    set("empty", {});  // a captcha without digits is never accepted
    EXPECT_FALSE(Verify("empty", {1}));
}

TEST_F(StoreTest, WriteImage) {
    set("img", {4, 0, 4});
    base::Error err;
    const std::string a = sinkImage("img", &err);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(a.substr(1, 3), "PNG");
    EXPECT_EQ(sinkImage("img", &err), a);  // drawing uses nothing up
    EXPECT_TRUE(answerable("img"));

    // A size the renderer cannot draw: an error, nothing written.
    EXPECT_EQ(sinkImage("img", &err, 15, 15), "");
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(UndrawableDimension(3, 15, 15), Dimension::width);
    EXPECT_EQ(UndrawableDimension(1, 15, 15), Dimension::height);
    EXPECT_EQ(UndrawableDimension(3, 0, 80), Dimension::width);
    EXPECT_EQ(UndrawableDimension(6, 240, 80), Dimension::none);

    // The sink's error comes back unchanged.
    err = WriteImage([](std::string_view) { return base::Error::Of("no space left"); }, "img", 240,
                     80);
    EXPECT_EQ(err.message(), "no space left");

    EXPECT_FALSE(Verify("img", {1}));
    for (const char* id : {"img", "unknown"}) {
        EXPECT_EQ(sinkImage(id, &err), "");
        EXPECT_EQ(err.message(), "captcha: id not found");
    }
    set("empty", {});
    sinkImage("empty", &err);
    EXPECT_EQ(err.message(), "captcha: id not found");
}

TEST_F(StoreTest, ExpiredCaptchaStaysAnswerableUntilACollection) {
    set("old");
    now += Expiration.count() * 100;
    for (int i = 0; i < 99; ++i) set(key("n", i));
    waitCollections();
    EXPECT_TRUE(Verify("old", {1, 2, 3}));
}

// The 100th Set after a reset starts no collection; the 101st does, and the
// collection resets the count.
TEST_F(StoreTest, ThresholdHundredAndOne) {
    for (int i = 0; i < 100; ++i) set(key("a", i));
    now += Expiration.count() + 1;
    waitCollections();
    EXPECT_TRUE(answerable("a0"));
    EXPECT_TRUE(answerable("a99"));

    set("b");  // the 101st
    waitCollections();
    EXPECT_FALSE(answerable("a0"));
    EXPECT_FALSE(answerable("a99"));
    EXPECT_TRUE(answerable("b"));

    for (int i = 0; i < 100; ++i) set(key("c", i));
    now += Expiration.count() + 1;
    waitCollections();
    EXPECT_TRUE(answerable("b"));
    set("d");
    waitCollections();
    EXPECT_FALSE(answerable("b"));
    EXPECT_FALSE(answerable("c99"));
    EXPECT_TRUE(answerable("d"));
}

TEST_F(StoreTest, ExactExpiryBoundary) {
    use(0, 50);  // every Set starts a collection
    now = 0;
    set("a");
    waitCollections();
    now = 50;  // 0 + 50 equals the reference time: kept
    set("b");
    waitCollections();
    EXPECT_TRUE(answerable("a"));
    now = 51;  // a nanosecond later: removed
    set("c");
    waitCollections();
    EXPECT_FALSE(answerable("a"));
    EXPECT_TRUE(answerable("b"));
    EXPECT_TRUE(answerable("c"));
}

TEST_F(StoreTest, CollectionStopsAtTheFirstLiveRecord) {
    use(0, 10);
    now = 100;
    set("live");
    now = 0;  // the clock is moved back: an expired record behind a live one
    set("behind");
    waitCollections();
    now = 50;
    set("trigger");
    waitCollections();
    EXPECT_TRUE(answerable("live"));
    EXPECT_TRUE(answerable("behind"));  // not looked at
}

TEST_F(StoreTest, UsedUpAndReplacedRecords) {
    use(0, 10);
    now = 0;
    set("used");
    set("twice", {1});
    EXPECT_TRUE(Verify("used", {1, 2, 3}));
    now = 5;
    set("twice", {2});  // replaces the digits, appends a second record
    waitCollections();
    EXPECT_EQ(store->Get("twice", false)->digits, (Digits{2}));

    now = 11;  // the first records expire: the used-up one goes quietly, and the
    set("x");  // older record of "twice" takes the identifier with it
    waitCollections();
    EXPECT_FALSE(answerable("used"));
    EXPECT_FALSE(answerable("twice"));
    EXPECT_TRUE(answerable("x"));

    set("twice", {3});  // stored again; the record of time 5 is still waiting
    now = 16;
    set("y");
    waitCollections();
    EXPECT_FALSE(answerable("twice"));
    EXPECT_TRUE(answerable("y"));
}

TEST_F(StoreTest, LongIdentifiersAndDigits) {
    const std::string longId(300, 'q');
    Digits many(100);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i % 10);
    set(longId, many);
    set("", {7});
    EXPECT_EQ(store->Get(longId, false)->digits, many);
    EXPECT_EQ(store->Get("", true)->digits, (Digits{7}));
    EXPECT_TRUE(Verify(longId, many));
}

// A look-up tells how long ago the captcha was stored, by the store's clock;
// storing it again starts its age anew.
TEST_F(StoreTest, EntriesTellTheirAge) {
    now = 1000;
    set("a");
    now = 4000;
    EXPECT_EQ(store->Get("a", false)->age, nanoseconds(3000));
    set("a", {4});
    now = 4500;
    EXPECT_EQ(store->Get("a", true)->age, nanoseconds(500));
    now = 0;  // a clock that went back never gives a negative age
    set("b");
    now = -10;
    EXPECT_EQ(store->Get("b", false)->age, nanoseconds(0));
}

TEST(AnswerDigits, RefusedBeforeAnyLookUp) {
    EXPECT_EQ(AnswerDigits("1 2,3"), (Digits{1, 2, 3}));
    for (const char* typed : {"", " ,", "12a", "\xd9\xa3"})
        EXPECT_EQ(AnswerDigits(typed), std::nullopt);
}

TEST(MemoryStore, DestroyedWhileCollecting) {
    for (int round = 0; round < 50; ++round) {
        std::shared_ptr<Store> s = NewMemoryStore(0, nanoseconds(0));
        for (int i = 0; i < 20; ++i) s->Set(std::to_string(i), {1});
    }
}

// Many threads issue, draw and answer captchas while collections run.
TEST_F(StoreTest, ConcurrentUse) {
    store = NewMemoryStore(10, std::chrono::hours(1));
    SetCustomStore(store);
    constexpr int threads = 8, rounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const std::string id = NewLen(6);
                base::Error e1, e2;
                const std::string a = sinkImage(id, &e1);
                const std::string b = sinkImage(id, &e2);
                if (!e1.ok() || !e2.ok() || a != b || a.empty()) ++failures;
                std::optional<Entry> e = store->Get(id, false);
                if (!e) {
                    ++failures;
                    continue;
                }
                const Digits& d = e->digits;
                if (t % 2 == 0) {
                    if (!Verify(id, d) || Verify(id, d)) ++failures;
                } else if (VerifyString(id, "x") || Verify(id, Digits(6, 10))) {
                    ++failures;
                }
                Verify(randomId(), {1, 2, 3});
            }
        });
    }
    for (std::thread& th : pool) th.join();
    waitCollections();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace captcha
