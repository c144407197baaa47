#include "updater/core/Updater.h"

Updater::Updater(Log* log)
    : m_settings(nullptr),
      m_updateLists(nullptr),
      m_retranslationLists(nullptr),
      m_productConfiguration(nullptr),
      m_log(log),
      m_journal(nullptr),
      m_callbacks(nullptr) {}

Updater::~Updater() {
  delete m_journal;
  m_journal = nullptr;
  delete m_productConfiguration;
  m_productConfiguration = nullptr;
  delete m_updateLists;
  m_updateLists = nullptr;
  delete m_retranslationLists;
  m_retranslationLists = nullptr;
  delete m_settings;
  m_settings = nullptr;
}
