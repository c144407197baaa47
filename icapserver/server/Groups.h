// IcapServer::Groups: the client groups of one configuration, and the
// choice of a request's group from its client address and URL.
//
// Each entry of the section "icapserver.groups" (the default group, with the
// empty name, first) becomes one compiled group: its `url` texts become
// regular expressions, and each `clientip` text becomes an exact address
// (digits and dots only), a network (digits and dots up to a "/", then a
// prefix length of at most two characters or a dotted mask) or otherwise a
// regular expression. The table is sorted by descending priority; groups
// of equal priority keep their configuration order.
//
// A request belongs to the first group whose URL patterns match its URL and
// whose address rules accept its client address: the exact addresses and
// networks when the address is dotted IPv4 text, and in every case the
// address patterns, matched against the address text. A client address that
// is not IPv4 text (absent, "-", a host name) therefore never reaches a
// group through its addresses or networks. A request that no group takes
// belongs to the default group.
//
// Built once per configuration in the manager, before the children are
// forked, and never changed; the process-wide `IcapServer::Groups_` holds
// it. Public header of the server component.
#ifndef ICAPSERVER_SERVER_GROUPS_H
#define ICAPSERVER_SERVER_GROUPS_H

#include <cstdint>
#include <string>
#include <vector>

#include "icapserver/config/Config.h"
#include "icapserver/server/Regexp.h"

namespace IcapServer {

class Groups {
 public:
  // One IPv4 address, network byte order.
  struct ip_addr_ {
    uint32_t addr;
  };
  // One network: the address as written (not reduced by the mask) and the
  // mask, network byte order.
  struct net_ {
    uint32_t net;
    uint32_t mask;
  };
  // One question: the client address and the URL.
  struct grp_mask_ {
    grp_mask_(const std::string& ip, const std::string& url) : ip(ip), url(url) {}
    const std::string& ip;
    const std::string& url;
  };
  struct group_type {
    std::string name;
    int32_t priority = 0;
    std::vector<ip_addr_> addresses;
    std::vector<net_> networks;
    std::vector<Regexp> address_patterns;
    std::vector<Regexp> url_patterns;

    // Whether the request belongs to this group.
    bool cmp(const grp_mask_& question) const;
  };

  // Builds the table from the process-wide configuration. IcapServer::Error
  // 66 for the first text that cannot be used: groups in configuration
  // order, within a group its `clientip` texts before its `url` texts.
  Groups();
  // Builds the table from the given entries.
  explicit Groups(const std::vector<MoxConfig::Config::section_icapserver_groups_s>& entries);
  virtual ~Groups();

  // The name of the request's group; the empty name of the default group
  // when no group matches.
  std::string Get_group_name(const std::string& ip, const std::string& url) const;

  // Table order: a before b when a's priority is the greater.
  static bool less_group(const group_type& a, const group_type& b);

  const std::vector<group_type>& Table() const { return groups_; }

 private:
  void fill_groups(const std::vector<MoxConfig::Config::section_icapserver_groups_s>& entries);
  void parse_ip(const MoxConfig::Config::section_icapserver_groups_s& entry, const std::string& text,
                group_type& group);

  std::vector<group_type> groups_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_GROUPS_H
