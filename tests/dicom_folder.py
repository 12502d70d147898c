# Writes a folder of DICOM slices named by their UIDs, as scanners name
# them, with pydicom: python3 dicom_folder.py KIND FOLDER [COUNT]. Each plane's
# values are its instance number times 100 plus a ramp, so the order shows.
import os
import sys

import numpy
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

ROOT = "1.2.826.0.1.3680043.8.498."
MR_IMAGE = "1.2.840.10008.5.1.4.1.1.4"


def new_dataset(sop_class, modality):
    """A data set of a new instance of `sop_class`, with its file meta group."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = modality
    return ds


def save(ds, folder):
    ds.save_as(os.path.join(folder, ds.SOPInstanceUID), write_like_original=False)


def slices(folder, count, uid, number, description, orientation=(1, 0, 0, 0, 1, 0), step=2.5,
           missing=(), longer=(), tilt=0.0):
    z = 0.0
    for i in range(count):
        if i in longer:
            z += step * 0.2
        if i in missing:
            z += step
            continue
        ds = new_dataset(MR_IMAGE, "MR")
        ds.PatientName, ds.PatientID, ds.PatientBirthDate = "Doe^Jane", "P0042", "19700101"
        ds.StudyDate, ds.StudyTime, ds.StudyID = "20260105", "101500", "7"
        ds.Manufacturer, ds.ProtocolName = "ACME", "t1_axial"
        ds.MagneticFieldStrength, ds.EchoTime, ds.RepetitionTime, ds.FlipAngle = 3, 4.2, 2300, 9
        ds.ImageType = ["ORIGINAL", "PRIMARY", "M"]
        ds.AcquisitionTime = "101512.250000"
        ds.StudyInstanceUID = ROOT + "1"
        ds.SeriesInstanceUID = uid
        ds.SeriesNumber = number
        ds.SeriesDescription = description
        ds.InstanceNumber = i + 1
        ds.ImageOrientationPatient = list(orientation)
        normal = numpy.cross(orientation[:3], orientation[3:])
        ds.ImagePositionPatient = [float(v) for v in normal * z + numpy.array([0, tilt * z, 0])]
        ds.PixelSpacing = [0.5, 0.5]
        ds.SliceThickness = step
        ds.Rows, ds.Columns = 12, 10
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
        plane = numpy.arange(120, dtype=numpy.uint16).reshape(12, 10) + 100 * (i + 1)
        ds.PixelData = plane.tobytes()
        save(ds, folder)
        z += step


def not_an_image(folder):
    ds = new_dataset("1.2.840.10008.5.1.4.1.1.88.11", "SR")  # Basic Text SR
    ds.SeriesInstanceUID = ROOT + "9"
    save(ds, folder)


def multi_frame(folder):
    ds = new_dataset(MR_IMAGE, "MR")
    ds.SeriesInstanceUID = ROOT + "2"
    ds.NumberOfFrames = 3
    ds.Rows, ds.Columns = 12, 10
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    ds.PixelData = numpy.zeros((3, 12, 10), numpy.uint16).tobytes()
    save(ds, folder)


def with_dicomdir(folder):
    # The slices as a media's file set: DICOMDIR at its top, the files in
    # folders of their own.
    from pydicom.fileset import FileSet
    flat = folder + "-flat"
    os.makedirs(flat)
    slices(flat, 10, *axial)
    files = FileSet()
    for name in os.listdir(flat):
        files.add(os.path.join(flat, name))
    files.write(folder)


kind, folder = sys.argv[1], sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 10
axial = (ROOT + "2", 2, "axial")
if kind != "dicomdir":
    os.makedirs(folder, exist_ok=True)
if kind == "plain":
    slices(folder, 10, *axial)
elif kind == "two":
    slices(folder, 10, *axial)
    slices(folder, 3, ROOT + "3", 1, "localizer", orientation=(0, 1, 0, 0, 0, -1), step=10)
elif kind == "triplane":
    # A localizer as scanners write it: three orientations in one series.
    slices(folder, 10, *axial)
    for orientation in ((1, 0, 0, 0, 1, 0), (0, 1, 0, 0, 0, -1), (1, 0, 0, 0, 0, -1)):
        slices(folder, 2, ROOT + "3", 1, "localizer", orientation=orientation, step=10)
elif kind == "gap":
    slices(folder, 12, *axial, missing=(5,))
elif kind == "uneven":
    slices(folder, 12, *axial, longer=(4,))
elif kind == "tilt":
    slices(folder, 12, *axial, tilt=0.3)
elif kind == "others":
    slices(folder, 10, *axial)
    not_an_image(folder)
    multi_frame(folder)
elif kind in ("ct", "ct-varying"):
    # 12-bit stored values, rescaled to Hounsfield units; one slice of the
    # varying folder with a slope of its own.
    for i in range(5):
        ds = new_dataset("1.2.840.10008.5.1.4.1.1.2", "CT")
        ds.SeriesInstanceUID = ROOT + "5"
        ds.InstanceNumber = i + 1
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.ImagePositionPatient = [0, 0, 2.0 * i]
        ds.PixelSpacing = [0.7, 0.7]
        ds.Rows, ds.Columns = 4, 5
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
        ds.RescaleSlope = 1 if kind == "ct-varying" and i == 3 else 2
        ds.RescaleIntercept = -1024
        ds.PixelData = (numpy.arange(20, dtype=numpy.uint16).reshape(4, 5) + 100 * i).tobytes()
        save(ds, folder)
elif kind == "many":
    slices(folder, count, *axial, step=0.5)
elif kind == "dicomdir":
    with_dicomdir(folder)
