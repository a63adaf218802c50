#include "data/inputcheck.h"
#include "sampler/kova.h"
#include "util/error.h"

void Kova::LoadData(Model& model) {
  // The counts decide how many rows are read and how they are split, so they
  // are checked before any other file is opened; a data table's layout
  // gives NVariables and NObservations first.
  TakeShapeFromTable(model);
  CheckDataSettings(model);
  const int nH = model.NDesignVariables;

  // Weights come before the data file: the survival times of held-out
  // observations are not tested. The data file comes before the response
  // mask, which needs the categorical row map.
  if (!InitialiseH(model.HFile, model.NObservations, nH, model.NControlVariables)) {
    Fail("Loading H file failed!");
  }
  if (!InitialiseWeight(model.WeightFile, model.NObservations)) {
    Fail("Loading Weight file failed!");
  }
  mNamedResponses =
      model.Responses.empty() ? std::vector<NamedResponse>() : ParseResponses(model.Responses);
  if (!LoadDataXY(model.DataFile, model.NVariables, model.NObservations,
                  model.NBinaryResponses, model.NCategoricalResponses,
                  model.NSurvivalResponses, model.NContinuousResponses)) {
    Fail("Loading data file failed!");
  }
  if (!InitialiseYMask(model.ResponseMaskFile)) {
    Fail("Loading response factor mask file failed!");
  }
  if (!InitialiseXMask(model.XMaskFile)) {
    Fail("Loading X mask file failed!");
  }

  // Without a design column there is no intercept to absorb the row means.
  if (nH == 0) SubtractSampleMeans();
  // The search's regression on the design would find a row too sparse only
  // after the first fit.
  CheckObservedForSearch(model);
}
