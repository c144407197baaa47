#include "updater/core/Updater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every object records its destruction in one shared list.
std::vector<std::string>* g_destroyed;

class TestJournal : public JournalInterface {
 public:
  ~TestJournal() override { g_destroyed->push_back("journal"); }
  void ReportEvent(const int&, const STRING&) override {}
};

class TestCallbacks : public CallbackInterface {
 public:
  ~TestCallbacks() override { g_destroyed->push_back("callbacks"); }
  int ProcessMessage(const Message&) override { return 0; }
  int ProcessRequest(const int&) override { return 0; }
};

class TestProductConfiguration : public ProductConfiguration {
 public:
  explicit TestProductConfiguration(Updater* owner) : ProductConfiguration(owner, nullptr) {}
  ~TestProductConfiguration() override { g_destroyed->push_back("product"); }
  ProductConfigurationData* GetConfiguration() override { return &data; }
  void LoadSessionIdentifiers(int*, int*) override {}
  void SaveSessionIdentifiers(int, int) override {}
  ProductConfigurationData data;
};

class TestSettings : public UpdaterSettings {
 public:
  TestSettings() : UpdaterSettings(nullptr) {}
  ~TestSettings() override { g_destroyed->push_back("settings"); }
  UpdaterSettingsData* GetSettings() override { return &data; }
  UpdaterSettingsData data;
};

class TestLists : public UpdaterLists {
 public:
  explicit TestLists(const char* name) : name_(name) {}
  ~TestLists() override { g_destroyed->push_back(name_); }
  bool ProcessLocalUpdateInformation(const std::vector<FileInfo>&) override { return true; }
  bool ProcessChangedFiles(const STRING&, bool) override { return true; }
  bool ClearChangedFiles() override { return true; }
  bool GetChangedFiles(std::vector<FileInfo>&) override { return true; }

 private:
  std::string name_;
};

class TestUpdater : public Updater {
 public:
  explicit TestUpdater(CallbackInterface* callbacks) : Updater(nullptr), callbacks_(callbacks) {}
  JournalInterface* CreateJournal() override { return new TestJournal; }
  CallbackInterface* CreateCallbacks() override { return callbacks_; }
  int GetProductConfiguration() override {
    m_productConfiguration = new TestProductConfiguration(this);
    return 0;
  }
  int GetUpdaterSettings() override {
    m_settings = new TestSettings;
    return 0;
  }
  int GetUpdaterLists() override {
    m_updateLists = new TestLists("update lists");
    m_retranslationLists = new TestLists("retranslation lists");
    return 0;
  }
  // What an operation does with the factories.
  void Load() {
    m_journal = CreateJournal();
    m_callbacks = CreateCallbacks();
    GetProductConfiguration();
    GetUpdaterSettings();
    GetUpdaterLists();
  }

 private:
  CallbackInterface* callbacks_;
};

TEST(UpdaterTest, DestructorDeletesOwnedObjectsInOrderButNotTheCallbacks) {
  std::vector<std::string> destroyed;
  g_destroyed = &destroyed;
  {
    TestCallbacks callbacks;
    {
      TestUpdater updater(&callbacks);
      updater.Load();
    }
    EXPECT_EQ(
        (std::vector<std::string>{"journal", "product", "update lists", "retranslation lists", "settings"}),
        destroyed);
  }
  EXPECT_EQ("callbacks", destroyed.back());
  destroyed.clear();
  { TestUpdater unused(nullptr); }  // nothing created: nothing to delete
  EXPECT_TRUE(destroyed.empty());
  g_destroyed = nullptr;
}

}  // namespace
