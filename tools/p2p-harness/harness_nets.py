"""Network namespaces for the multi-process checks: one per host, each linked to the relay's
namespace only (198.18.0.0/15, benchmarking space, never routed outside), R forwarding nothing,
and, on request, a direct link between two hosts. Everything made is removed by remove().
"""

import subprocess


class Namespaces:
    def __init__(self, tag, hosts="ABC"):
        self.tag = str(tag)
        self.hosts = hosts
        self.made = []
        self.links = {}

    def name(self, who):
        return "nvx%s%s" % (who, self.tag)

    def ip(self, *args, ns=None):
        cmd = (["ip", "netns", "exec", ns] if ns else []) + ["ip"] + list(args)
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def build(self):
        r = self.name("R")
        for who in "R" + self.hosts:
            subprocess.run(["ip", "netns", "add", self.name(who)], check=True, stderr=subprocess.PIPE)
            self.made.append(self.name(who))
            self.ip("link", "set", "lo", "up", ns=self.name(who))
        self.ip("addr", "add", "198.18.0.1/32", "dev", "lo", ns=r)
        subprocess.run(["ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=0"], check=True)
        for i, who in enumerate(self.hosts, start=1):
            ns = self.name(who)
            inner, outer = "v%s%s" % (who.lower(), self.tag), "r%s%s" % (who.lower(), self.tag)
            self.ip("link", "add", inner, "netns", ns, "type", "veth", "peer", "name", outer, "netns", r)
            self.ip("addr", "add", "198.18.%d.2/24" % i, "dev", inner, ns=ns)
            self.ip("addr", "add", "198.18.%d.1/24" % i, "dev", outer, ns=r)
            self.ip("link", "set", inner, "up", ns=ns)
            self.ip("link", "set", outer, "up", ns=r)
            self.ip("route", "add", "198.18.0.1/32", "via", "198.18.%d.1" % i, ns=ns)
            self.links[who] = (ns, inner, "198.18.%d.1" % i)

    def pair(self, one, other, subnet=200):
        """A veth of their own between two hosts: 198.18.SUBNET.1 on `one`, .2 on `other`."""
        key = one + other
        ends = ("p%s%s%s" % (one.lower(), other.lower(), self.tag), "p%s%s%s" % (other.lower(), one.lower(), self.tag))
        self.ip("link", "add", ends[0], "netns", self.name(one), "type", "veth", "peer", "name", ends[1],
                "netns", self.name(other))
        for end, who, host in ((ends[0], one, 1), (ends[1], other, 2)):
            self.ip("addr", "add", "198.18.%d.%d/24" % (subnet, host), "dev", end, ns=self.name(who))
            self.ip("link", "set", end, "up", ns=self.name(who))
        self.links[key] = (self.name(one), ends[0], None)

    def link(self, who, up):
        """Takes a host's link to R (or a pair's link, named by both hosts) down or up again."""
        ns, dev, gateway = self.links[who]
        self.ip("link", "set", dev, "up" if up else "down", ns=ns)
        if up and gateway:
            # A link that went down took its routes with it.
            self.ip("route", "replace", "198.18.0.1/32", "via", gateway, ns=ns)

    def wrap(self, who, argv):
        return ["ip", "netns", "exec", self.name(who)] + argv

    def remove(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        self.made = []
