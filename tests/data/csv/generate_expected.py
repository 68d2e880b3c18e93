# Writes <name>.json beside each <name>.csv: the records the reference reader gives with its
# defaults, so the CSV tests compare against them without needing it.
#   /usr/bin/python3 tests/data/csv/generate_expected.py
import json
import pathlib

import pandas

here = pathlib.Path(__file__).parent
for csv_path in sorted(here.glob("*.csv")):
    records = pandas.read_csv(csv_path).to_dict(orient="records")
    csv_path.with_suffix(".json").write_text(json.dumps(records, indent=1) + "\n")
    print(csv_path.name, records)
