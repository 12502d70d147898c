# Writes a folder of DICOM files from other encoders than the tests' own:
# python3 encoders_folder.py KIND FOLDER. pydicom's and nibabel's test files
# (written by GDCM, DCMTK, pydicom and scanners), transcoded by DCMTK, each
# copy given a place of its own by pydicom, which keeps its pixel data as
# encoded; named by their UIDs and so in no order of their planes.
import os
import shutil
import subprocess
import sys
import tempfile

import pydicom
from pydicom.uid import generate_uid

PYDICOM = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
NIBABEL = "/usr/lib/python3/dist-packages/nibabel"

# MR_small in every encoding pydicom ships it in, by several encoders.
ENCODINGS = ["MR_small.dcm", "MR_small_implicit.dcm", "MR_small_bigendian.dcm",
             "MR_small_expb.dcm", "MR_small_RLE.dcm", "MR_small_jp2klossless.dcm",
             "MR_small_jpeg_ls_lossless.dcm", "MR_small_padded.dcm"]
# DCMTK's own transcodes of it: RLE, lossless JPEG, JPEG-LS.
TRANSCODES = [["dcmcrle"], ["dcmcjpeg", "+e1"], ["dcmcjpls"]]


def placed(source, folder, series, z, instance, number=None):
    """A copy of `source` in `folder` at `z` along its normal, of `series`."""
    ds = pydicom.dcmread(source)
    ds.SeriesInstanceUID = series
    if number is not None:
        ds.SeriesNumber = number
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.InstanceNumber = instance
    x, y, _ = (float(v) for v in ds.ImagePositionPatient)
    ds.ImagePositionPatient = [x, y, z]
    ds.save_as(os.path.join(folder, ds.SOPInstanceUID), write_like_original=True)


def mr_series(folder, skip=()):
    """MR_small in each encoding, then DCMTK's transcodes, 2 mm apart."""
    with tempfile.TemporaryDirectory() as scratch:
        sources = [os.path.join(PYDICOM, name) for name in ENCODINGS]
        for k, command in enumerate(TRANSCODES):
            target = os.path.join(scratch, "t%d" % k)
            subprocess.run(command + [sources[0], target], check=True)
            sources.append(target)
        series = generate_uid()
        for i, source in enumerate(sources):
            if i not in skip:
                placed(source, folder, series, 2.0 * i, i + 1, number=5)


def ct_series(folder):
    """CT_small three times, 5 mm apart, in a series of a fixed UID."""
    for i in range(3):
        placed(os.path.join(PYDICOM, "CT_small.dcm"), folder, "1.2.826.0.1.3680043.8.498.99",
               -75.7 + 5.0 * i, i + 1)


kind, folder = sys.argv[1], sys.argv[2]
os.makedirs(folder, exist_ok=True)
if kind == "encoders":
    mr_series(folder)
elif kind == "missing":
    mr_series(folder, skip=(4,))
elif kind == "nibabel":
    # Two slices of a Siemens series, as the scanner wrote them.
    for name in ("0.dcm", "1.dcm"):
        shutil.copy(os.path.join(NIBABEL, "tests", "data", name), folder)
elif kind == "ct":
    ct_series(folder)
elif kind == "study":
    # The MR series, the CT series, and objects that are no image or hold
    # several frames.
    mr_series(folder)
    ct_series(folder)
    for name in ("rtplan.dcm", "rtstruct.dcm", "test-SR.dcm", "rtdose.dcm",
                 "SC_rgb_rle_2frame.dcm"):
        shutil.copy(os.path.join(PYDICOM, name), folder)
elif kind == "dicomdir":
    # pydicom's file set: a DICOMDIR over several patients' series.
    source = os.path.join(PYDICOM, "dicomdirtests")
    shutil.copy(os.path.join(source, "DICOMDIR"), folder)
    for name in ("77654033", "98892001", "98892003"):
        shutil.copytree(os.path.join(source, name), os.path.join(folder, name))
if len(sys.argv) > 3:
    # The same folder for a reader without JPEG-LS: those slices decoded by
    # DCMTK.
    reference = sys.argv[3]
    os.makedirs(reference, exist_ok=True)
    for name in os.listdir(folder):
        source, target = os.path.join(folder, name), os.path.join(reference, name)
        syntax = pydicom.dcmread(source, stop_before_pixels=True).file_meta.TransferSyntaxUID
        if syntax == "1.2.840.10008.1.2.4.80":
            subprocess.run(["dcmdjpls", source, target], check=True)
        else:
            shutil.copy(source, target)
