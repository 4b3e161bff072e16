#!/usr/bin/python3
"""Parses a Prometheus text exposition with prometheus_client's own parser
and prints one line per sample: name, labels (k=v, comma-separated, or -),
value, and the family's type. Exits nonzero when the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families

text = open(sys.argv[1], encoding="utf-8").read()
for family in text_string_to_metric_families(text):
    if not family.documentation:
        sys.exit("family %s has no HELP" % family.name)
    for sample in family.samples:
        labels = ",".join("%s=%s" % item for item in sorted(sample.labels.items())) or "-"
        print(sample.name, labels, repr(float(sample.value)), family.type)
